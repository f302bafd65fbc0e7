/*
 * Performs the client's requests on one space over one connection: login, the remove, rename and
 * delete commands, log appends, uploads with optional server-side MD5 verification, and resumable
 * downloads. Every request is built with requestURI() and addCommonHeaders(). Changing requests
 * also get credentials from the session, with a login first when no code is held. exchange() sends
 * the request, retrying once on a stale reused connection, and reads the small reply into the
 * document. It takes the next key code and throws on any non-success. Transfers share the one
 * buffer myBuffer and report through optional progress stages.
 */
#include "MCSpaceClient.h"

#include "CSException.h"
#include "CSFile.h"
#include "CSHTTPStream.h"
#include "CSMemory.h"
#include "CSPath.h"
#include "MCConnection.h"
#include "MCErrors.h"
#include "MCLogRecord.h"
#include "MCProgress.h"
#include "MCText.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr int32_t STATUS_OK = 200;
constexpr int32_t STATUS_CREATED = 201;
constexpr int32_t STATUS_NOT_FOUND = 404;
constexpr size_t NUMBER_TEXT_SIZE = 24; /* a 64-bit decimal number, terminator included */

uint64_t pieceSizeOf(const MCTransferOptions &options) {
    return options.pieceSize ? options.pieceSize : MCSpaceClient::DEFAULT_PIECE_SIZE;
}

// Gives the smaller value cut to 32 bits, used to size reads into the shared buffer.
uint32_t smaller(uint64_t a, uint64_t b) {
    return (uint32_t)(a < b ? a : b);
}

void addNumberHeader(CSHTTPHeaders *headers, const char *name, uint64_t value) {
    char text[NUMBER_TEXT_SIZE];
    snprintf(text, sizeof(text), "%" PRIu64, value);
    headers->addHeader(name, text);
}

/* One stage of a transfer on the caller's progress object; ends it however the scope is left. */
class Stage {
public:
    explicit Stage(MCProgress *progress) : myProgress(progress) {}
    Stage(MCProgress *progress, const char *stage, uint64_t total, uint64_t done) : myProgress(progress) {
        start(stage, total, done);
    }
    // Ending the stage in the destructor ends it on exceptions too; a stage that was never started
    // ends nothing.
    ~Stage() {
        if (myStarted)
            myProgress->end();
    }
    Stage(const Stage &) = delete;
    Stage &operator=(const Stage &) = delete;

    // Without a progress object, start() does nothing, and update() and the destructor stay
    // silent.
    void start(const char *stage, uint64_t total, uint64_t done) {
        if (myProgress) {
            myProgress->begin(stage, total, done);
            myStarted = true;
        }
    }
    void update(uint64_t done) {
        if (myStarted)
            myProgress->update(done);
    }

private:
    MCProgress *myProgress;
    bool myStarted = false;
};

[[noreturn]] void badName(const char *why, const char *name) {
    CSException::throwExceptionf(CS_CONTEXT, MC_ERR_BAD_NAME, "Bad file name (%s): %s", why, name);
}

/* Characters a name may not hold: the request line ends a URI at a blank, "?" starts its query. */
void checkCharacters(const char *name) {
    for (const char *p = name; *p; p++) {
        unsigned char c = (unsigned char)*p;
        // Rejects every byte up to and including the blank, as well as DEL and '?'; bytes above
        // 0x7F pass.
        if (c <= ' ' || c == 0x7F || c == '?')
            badName("blanks, control characters and '?' cannot be sent", name);
    }
    // Any "..", even inside a component such as "a..b", is refused.
    if (strstr(name, ".."))
        badName("the server refuses '..'", name);
}

// Both '/' and '\\' count as separators: "dir\\sub/file.txt" gives "file.txt", and a name that
// ends in a separator gives "".
const char *lastComponent(const char *name) {
    const char *last = name;
    for (const char *p = name; *p; p++) {
        if (*p == '/' || *p == '\\')
            last = p + 1;
    }
    return last;
}

} // namespace

MCSpaceClient *MCSpaceClient::newClient(const char *spaceURL) {
    enter_();
    // CSRef holds the client until detach() hands it to the caller, so a throw in a later step
    // does not leave it behind.
    CSRef<MCSpaceClient> client(new (std::nothrow) MCSpaceClient());
    if (!client)
        CSException::throwOSError(CS_CONTEXT, ENOMEM);
    client->myURL.parse(spaceURL);
    // The session key comes from the parsed URL, so the URL must be parsed first.
    client->mySession.setKey(client->myURL.getSpaceKey());
    client->myConnection = MCConnection::newConnection(client->myURL.getHost(), client->myURL.getPort());
    // This BUFFER_SIZE buffer is shared by every transfer; remoteTailMatches() uses two TAIL_CHECK
    // regions of it, so both must fit.
    client->myBuffer = static_cast<uint8_t *>(cs_malloc(BUFFER_SIZE));
    return client.detach();
}

MCSpaceClient::~MCSpaceClient() {
    if (myConnection)
        myConnection->release();
    free(myBuffer);
}

void MCSpaceClient::setTimeout(uint32_t milliseconds) {
    myConnection->setTimeout(milliseconds);
}

void MCSpaceClient::checkName(uint32_t spaceID, const char *name) {
    enter_();
    size_t length = strlen(name);
    char prefix[NUMBER_TEXT_SIZE];
    // The length is counted with the "<spaceID>/" prefix: space 42 and a 10-character name make 13
    // to compare with PATH_LIMIT.
    size_t prefixLength = (size_t)snprintf(prefix, sizeof(prefix), "%u/", spaceID);
    // The empty check comes first, so name[length - 1] below is never read for an empty name.
    if (length == 0)
        badName("empty", name);
    if (prefixLength + length > PATH_LIMIT)
        badName("longer than the server accepts", name);
    if (name[0] == '/' || name[0] == '\\' || name[length - 1] == '/' || name[length - 1] == '\\')
        badName("it may neither start nor end with a separator", name);
    checkCharacters(name);
}

void MCSpaceClient::requestURI(const char *name, CSStringBuffer *uri) const {
    uri->setLength(0);
    // A null name addresses the space itself, as login and deleteSpace() do.
    uri->appendf("/%s/%u/%s", myURL.getRepository(), myURL.getSpaceID(), name ? name : "");
    uri->getBuffer(true);
}

void MCSpaceClient::addCommonHeaders(CSHTTPHeaders *headers) const {
    // "P1RID" is sent only for a restore id other than 0.
    if (myRestoreID)
        addNumberHeader(headers, "P1RID", myRestoreID);
}

void MCSpaceClient::addCredentials(CSHTTPHeaders *headers) {
    enter_();
    // Logs in lazily: the first changing request, and any that follows a reply without a next
    // code, runs a LOGIN exchange first.
    if (!mySession.isReady())
        login();
    mySession.addCredentials(headers);
}

CSHTTPInputStream *MCSpaceClient::sendRequest(const char *method, const char *uri,
                                              const CSHTTPHeaders *headers, const void *body,
                                              uint32_t length) {
    enter_();
    // There are at most two attempts; the second runs only when the first failed on a reused
    // connection.
    for (uint32_t attempt = 0;; attempt++) {
        CSHTTPInputStream *reply = nullptr;
        try_(a) {
            myConnection->sendHead(method, uri, headers, length);
            if (length)
                myConnection->sendBody(body, length);
            reply = myConnection->readReply();
        }
        catch_(a) {
            /* A kept-alive connection the server had already closed: once more on a fresh one. */
            if (attempt > 0 || !myConnection->wasReused())
                throw_();
        }
        // Reaching here without a reply means the first attempt failed on a reused connection, so
        // the loop tries once more.
        if (reply)
            return reply;
    }
}

CSHTTPInputStream *MCSpaceClient::exchange(const char *method, const char *uri, const CSHTTPHeaders *headers,
                                           const void *body, uint32_t length, bool changing) {
    enter_();
    return finishReply(sendRequest(method, uri, headers, body, length), changing);
}

CSHTTPInputStream *MCSpaceClient::finishReply(CSHTTPInputStream *reply, bool changing) {
    enter_();
    // The body is read in and the reply is ended before the document is parsed from it.
    myConnection->readSmallBody();
    myConnection->endReply();
    myDocument.parse(reply->getBodyData(), reply->getBodyLength());
    // The next code is taken before the status is checked, so an error reply also updates the
    // session and leaves it unready when it has no code.
    if (changing)
        mySession.takeNextCode(reply);
    int32_t status = reply->getStatus();
    // Success needs both a 200 or 201 status and no error code in the body; a 200 that carries an
    // errorcode element still throws.
    if ((status == STATUS_OK || status == STATUS_CREATED) && !myDocument.hasErrorCode())
        return reply;
    throwServerError(reply);
}

void MCSpaceClient::throwServerError(CSHTTPInputStream *reply) {
    enter_();
    int32_t status = reply->getStatus();
    const char *reason = reply->getReason() ? reply->getReason()->getCString() : "";
    // When the body has no message, the HTTP reason phrase stands in its place.
    const char *message = myDocument.getMessage()[0] ? myDocument.getMessage() : reason;
    // Without an error code the exception carries MC_ERR_HTTP. With one, it carries the server's
    // own code, so callers such as sendChecked() can test it.
    if (!myDocument.hasErrorCode())
        CSException::throwExceptionf(CS_CONTEXT, MC_ERR_HTTP, "HTTP %d %s: %s", status, reason, message);
    if (myDocument.hasRestoreData())
        CSException::throwExceptionf(
            CS_CONTEXT, myDocument.getErrorCode(),
            "HTTP %d %s, error %d: %s (server restore id %" PRIu64 ", last log %u, log offset %" PRIu64 ")",
            status, reason, myDocument.getErrorCode(), message, myDocument.getRestoreID(),
            myDocument.getLastLog(), myDocument.getLogOffset());
    CSException::throwExceptionf(CS_CONTEXT, myDocument.getErrorCode(), "HTTP %d %s, error %d: %s", status,
                                 reason, myDocument.getErrorCode(), message);
}

void MCSpaceClient::login() {
    enter_();
    CSStaticStringBuffer uri;
    requestURI(nullptr, &uri);
    CSHTTPHeaders headers;
    addCommonHeaders(&headers);
    // A login is not a changing request: it sends no credentials and takes no next code here,
    // because start() reads both from the reply.
    static const char BODY[] = "LOGIN";
    mySession.start(exchange("POST", uri.data(), &headers, BODY, sizeof(BODY) - 1, false));
}

bool MCSpaceClient::command(const char *name, const char *body, const char *done) {
    enter_();
    CSStaticStringBuffer uri;
    requestURI(name, &uri);
    CSHTTPHeaders headers;
    addCommonHeaders(&headers);
    addCredentials(&headers);
    exchange("POST", uri.data(), &headers, body, (uint32_t)strlen(body), true);
    // Whether the command succeeded is judged only by the reply's message matching `done` exactly;
    // any other text returns false.
    return strcmp(myDocument.getMessage(), done) == 0;
}

bool MCSpaceClient::remove(const char *name) {
    enter_();
    checkName(myURL.getSpaceID(), name);
    return command(name, "REMOVE", "Removed OK");
}

bool MCSpaceClient::rename(const char *name, const char *newName) {
    enter_();
    checkName(myURL.getSpaceID(), name);
    // The new name must be a single component of 1 to NEW_NAME_LIMIT characters, and it gets the
    // same character check as the old one.
    if (!newName[0] || strlen(newName) > NEW_NAME_LIMIT || strchr(newName, '/') || strchr(newName, '\\'))
        badName("a new name is 1 to 259 characters without separators", newName);
    checkCharacters(newName);
    CSStaticStringBuffer body;
    body.appendf("RENAME\r\n%s\r\n", newName);
    return command(name, body.getBuffer(true), "Renamed OK");
}

bool MCSpaceClient::deleteSpace() {
    enter_();
    return command(nullptr, "DELETE", "Delete OK");
}

void MCSpaceClient::append(const char *name, const uint8_t *payload, uint32_t length) {
    enter_();
    checkName(myURL.getSpaceID(), name);
    // Checking the limit before sizing keeps recordSize() far from 32-bit overflow.
    if (length > MCLogRecord::MAX_PAYLOAD)
        CSException::throwExceptionf(CS_CONTEXT, MC_ERR_BAD_ARGUMENT,
                                     "Log record payload too large: %u > %u bytes", length,
                                     MCLogRecord::MAX_PAYLOAD);
    CSStaticStringBuffer record;
    // The buffer is given the full record length first, and build() then writes straight into it.
    record.setLength(MCLogRecord::recordSize(length));
    MCLogRecord::build(payload, length, reinterpret_cast<uint8_t *>(record.getBuffer(false)));
    CSStaticStringBuffer uri;
    requestURI(name, &uri);
    CSHTTPHeaders headers;
    addCommonHeaders(&headers);
    headers.addHeader("Seek-Pos", "EOF");
    addCredentials(&headers);
    exchange("PUT", uri.data(), &headers, record.data(), record.length(), true);
}

bool MCSpaceClient::startDownload(const char *name, uint64_t offset, uint64_t maximum, bool missingIsError,
                                  uint64_t *length) {
    enter_();
    CSStaticStringBuffer uri;
    requestURI(name, &uri);
    CSHTTPHeaders headers;
    addCommonHeaders(&headers);
    // At offset 0 the "Seek-Pos" header is left out.
    if (offset)
        addNumberHeader(&headers, "Seek-Pos", offset);
    addNumberHeader(&headers, "Maximum-Length", maximum);
    // This bypasses exchange(): on success the body is the file data and stays unread, so the
    // caller must read it with readBody() and then call endReply().
    CSHTTPInputStream *reply = sendRequest("GET", uri.data(), &headers, nullptr, 0);
    const char *announced = reply->getHeaderText("P1Length");
    // Success needs both status 200 and a "P1Length" header, which is read as the remote file's
    // whole length.
    if (reply->getStatus() == STATUS_OK && announced) {
        if (!mc_parse_decimal(announced, UINT64_MAX, length))
            CSException::throwExceptionf(CS_CONTEXT, MC_ERR_BAD_REPLY, "Bad P1Length in reply: %s",
                                         announced);
        return true;
    }
    myConnection->readSmallBody();
    myConnection->endReply();
    myDocument.parse(reply->getBodyData(), reply->getBodyLength());
    /* A missing file is the HTML page; a missing space or path is an error document. */
    if (!missingIsError && reply->getStatus() == STATUS_NOT_FOUND && !myDocument.hasErrorCode())
        return false;
    throwServerError(reply);
}

bool MCSpaceClient::getRemoteLength(const char *name, uint64_t *length) {
    enter_();
    checkName(myURL.getSpaceID(), name);
    // A Maximum-Length of 0 asks for no data, only the length, and the reply is ended at once.
    if (!startDownload(name, 0, 0, false, length))
        return false;
    myConnection->endReply();
    return true;
}

bool MCSpaceClient::remoteTailMatches(const char *name, CSFile *file, uint64_t end) {
    enter_();
    // Example: with end 100 and a larger TAIL_CHECK, all 100 bytes from offset 0 are compared; a
    // longer file compares its last TAIL_CHECK bytes before `end`.
    uint32_t count = smaller(TAIL_CHECK, end);
    uint64_t remoteLength;
    if (!startDownload(name, end - count, count, false, &remoteLength))
        return false;
    uint8_t *remote = myBuffer;
    uint8_t *local = myBuffer + TAIL_CHECK;
    uint32_t got = 0;
    // The loop reads until readBody() returns 0; `got` then shows whether all `count` bytes
    // arrived.
    while (uint32_t n = myConnection->readBody(remote + got, count - got))
        got += n;
    myConnection->endReply();
    // Short remote data, or a remote file shorter than `end`, counts as a mismatch without reading
    // the local file.
    if (got != count || remoteLength < end)
        return false;
    file->read(local, end - count, count, count);
    return memcmp(remote, local, count) == 0;
}

uint64_t MCSpaceClient::resumePoint(const char *name, CSFile *file, uint64_t size) {
    enter_();
    uint64_t remote;
    // An upload resumes only when the remote copy holds 1 to `size` bytes and its tail matches.
    // Example: local 1000 bytes and a matching remote 600 resume at 600; any other case starts at
    // 0.
    if (!getRemoteLength(name, &remote) || remote == 0 || remote > size)
        return 0;
    return remoteTailMatches(name, file, remote) ? remote : 0;
}

void MCSpaceClient::hashRange(CSFile *file, uint64_t from, uint64_t to, MD5Context *md5,
                              MCProgress *progress) {
    enter_();
    for (uint64_t offset = from; offset < to;) {
        uint32_t n = smaller(BUFFER_SIZE, to - offset);
        file->read(myBuffer, offset, n, n);
        md5Update(md5, myBuffer, n);
        offset += n;
        // Progress is reported as an absolute file offset, not as the bytes hashed in this call.
        if (progress)
            progress->update(offset);
    }
}

void MCSpaceClient::sendPiece(const char *name, CSFile *file, uint64_t offset, uint64_t length,
                              MD5Context *md5, const char *md5Check, const MCTransferOptions &options,
                              MCPacer *pacer, MCTransferResult *result) {
    enter_();
    CSStaticStringBuffer uri;
    requestURI(name, &uri);
    CSHTTPHeaders headers;
    addCommonHeaders(&headers);
    /* Without "Seek-Pos" the server first cuts the file to 0 bytes. */
    if (offset)
        addNumberHeader(&headers, "Seek-Pos", offset);
    if (md5Check)
        headers.addHeader("P1MD5Check", md5Check);
    addCredentials(&headers);
    /* A streamed body cannot be sent twice, so it never goes out on a connection that may have gone stale. */
    myConnection->close();
    myConnection->sendHead("PUT", uri.data(), &headers, length);
    for (uint64_t sent = 0; sent < length;) {
        uint32_t n = smaller(BUFFER_SIZE, length - sent);
        file->read(myBuffer, offset + sent, n, n);
        if (md5)
            md5Update(md5, myBuffer, n);
        // A false sendBody() stops sending early; the server's reply is still read, and
        // finishReply() decides the outcome from it.
        if (!myConnection->sendBody(myBuffer, n))
            break;
        sent += n;
        // `moved` counts every byte sent, including re-sends across verify passes.
        result->moved += n;
        if (options.progress)
            options.progress->update(offset + sent);
        // Pacing follows every chunk, so the average rate holds across pieces and passes.
        pacer->account(n);
    }
    finishReply(myConnection->readReply(), true);
}

void MCSpaceClient::sendPieces(const char *name, CSFile *file, uint64_t from, uint64_t to, MD5Context *md5,
                               const MCTransferOptions &options, MCPacer *pacer, MCTransferResult *result) {
    enter_();
    uint64_t piece = pieceSizeOf(options);
    for (uint64_t offset = from; offset < to;) {
        // Example: 0 to 25 MB in 10 MB pieces sends requests of 10, 10 and 5 MB; when from equals
        // to, nothing is sent.
        uint64_t n = to - offset < piece ? to - offset : piece;
        sendPiece(name, file, offset, n, md5, nullptr, options, pacer, result);
        offset += n;
    }
}

uint64_t MCSpaceClient::checkedPieceStart(uint64_t from, uint64_t to, const MCTransferOptions &options) {
    uint64_t piece = pieceSizeOf(options);
    // last is the size of the range's final piece: 25 bytes in 10-byte pieces give 5, 20 bytes
    // give 10, and an empty range gives 0. The checked piece is that final piece, cut to
    // CHECKED_PIECE_LIMIT.
    uint64_t last = to - from == 0 ? 0 : (to - from - 1) % piece + 1;
    return to - (last < CHECKED_PIECE_LIMIT ? last : CHECKED_PIECE_LIMIT);
}

int32_t MCSpaceClient::sendChecked(const char *name, CSFile *file, uint64_t offset, uint64_t length,
                                   const char *md5, const MCTransferOptions &options, MCPacer *pacer,
                                   MCTransferResult *result) {
    enter_();
    // Every checked send is counted, including the empty re-checks that verify() makes.
    result->checks++;
    int32_t code = 0;
    try_(a) {
        sendPiece(name, file, offset, length, nullptr, md5, options, pacer, result);
    }
    catch_(a) {
        code = CSException::current().getErrorCode();
        // Only the two MD5 outcomes come back as codes, and any other failure propagates. A 0
        // means the server accepted the digest.
        if (code != MC_SERVER_MD5_TIMEOUT && code != MC_SERVER_MD5_FAILED)
            throw_();
    }
    return code;
}

bool MCSpaceClient::verify(const char *name, CSFile *file, uint64_t size, const char *md5, int32_t answer,
                           const MCTransferOptions &options, MCPacer *pacer, MCTransferResult *result) {
    enter_();
    // A first answer of 0 means the upload is already verified, so no verify stage is shown.
    if (answer == 0)
        return true;
    Stage stage(options.progress, "verify", size, 0);
    uint64_t best = 0;
    uint32_t stalled = 0;
    bool rechecked = false;
    for (;;) {
        if (answer == 0) {
            stage.update(size);
            return true;
        }
        if (answer == MC_SERVER_MD5_FAILED) {
            /* The server starts its check over from byte 0 after a mismatch: a stale state is cleared by one
             * more. */
            if (rechecked)
                return false;
            rechecked = true;
        } else {
            // After a timeout, md5offset shows how far the server got. Only a gain resets the
            // stall count, so MAX_STALLED_CHECKS checks in a row without one throw MC_ERR_STALLED.
            uint64_t reached = myDocument.getMD5Offset();
            stage.update(reached);
            if (reached > best) {
                best = reached;
                stalled = 0;
            } else if (++stalled >= MAX_STALLED_CHECKS) {
                CSException::throwExceptionf(CS_CONTEXT, MC_ERR_STALLED,
                                             "The server's MD5 check of %s stopped at byte %" PRIu64, name,
                                             reached);
            }
        }
        // Each re-check is an empty piece at offset `size` that carries the digest. For an empty
        // file, offset 0 sends no "Seek-Pos", which cuts the copy to the 0 bytes it should hold
        // anyway.
        answer = sendChecked(name, file, size, 0, md5, options, pacer, result);
    }
}

int32_t MCSpaceClient::sendVerified(const char *name, CSFile *file, uint64_t start, uint64_t size,
                                    const MCTransferOptions &options, MCPacer *pacer,
                                    MCTransferResult *result) {
    enter_();
    MD5Context md5;
    md5Init(&md5);
    if (start) {
        /* The bytes the server already holds are read back for the digest only. */
        Stage check(options.progress, "check", start, 0);
        // The digest must cover the whole file, so the resumed prefix is hashed before any new
        // bytes.
        hashRange(file, 0, start, &md5, options.progress);
    }
    result->resumedAt = start;
    // checkedFrom lies between start and size; the bytes before it are sent unchecked, and the
    // rest go in the one request that carries the digest.
    uint64_t checkedFrom = checkedPieceStart(start, size, options);
    Stage stage(options.progress, "upload", size, start);
    // The digest grows with each chunk as it is sent, so those bytes are read only once.
    sendPieces(name, file, start, checkedFrom, &md5, options, pacer, result);
    /* The piece that completes the file carries the whole file's digest, so it is read once before. */
    hashRange(file, checkedFrom, size, &md5, nullptr);
    md5Final(&md5);
    memcpy(result->md5, md5.digestText, MD5_TEXT_SIZE);
    // Returns 0, MC_SERVER_MD5_TIMEOUT or MC_SERVER_MD5_FAILED for verify() to act on.
    return sendChecked(name, file, checkedFrom, size - checkedFrom, result->md5, options, pacer, result);
}

void MCSpaceClient::put(const char *localPath, const char *name, const MCTransferOptions &options,
                        MCTransferResult *result) {
    enter_();
    checkName(myURL.getSpaceID(), name);
    CSRef<CSPath> path(CSPath::newPath(localPath));
    CSRef<CSFile> file(path->openFile(CSFile::READONLY));
    uint64_t size = file->getEOF();
    *result = MCTransferResult();
    result->length = size;
    MCPacer pacer(options.rateLimit);
    // Costs one or two GETs and gives 0 on any mismatch, so the whole file is sent.
    uint64_t start = resumePoint(name, file.get(), size);
    if (!options.verify) {
        result->resumedAt = start;
        Stage stage(options.progress, "upload", size, start);
        /* An empty file is still sent once: the request without "Seek-Pos" cuts the server's copy. */
        if (size == 0)
            sendPiece(name, file.get(), 0, 0, nullptr, nullptr, options, &pacer, result);
        // After the empty-file send above, this sends nothing, since start and size are both 0.
        sendPieces(name, file.get(), start, size, nullptr, options, &pacer, result);
        return;
    }
    // There are at most two passes: the first may resume, and the second re-sends from 0; a
    // failing second pass throws MC_ERR_VERIFY.
    for (uint32_t pass = 0;; pass++) {
        int32_t answer = sendVerified(name, file.get(), start, size, options, &pacer, result);
        if (verify(name, file.get(), size, result->md5, answer, options, &pacer, result))
            return;
        if (pass > 0)
            CSException::throwExceptionf(
                CS_CONTEXT, MC_ERR_VERIFY,
                "The server's copy of %s still differs after a whole re-send (MD5 %s)", name, result->md5);
        result->resends++;
        // The whole re-send rewrites result->md5, while `moved` and `checks` keep counting.
        start = 0;
    }
}

void MCSpaceClient::receiveFile(const char *name, CSFile *part, const MCTransferOptions &options,
                                MCTransferResult *result) {
    enter_();
    uint64_t have = part->getEOF();
    // A partial file is kept only when its last bytes match the remote file at the same position;
    // otherwise it is cut to 0 and the download starts over.
    if (have > 0 && !remoteTailMatches(name, part, have)) {
        have = 0;
        part->setEOF(0);
    }
    result->resumedAt = have;
    MCPacer pacer(options.rateLimit);
    Stage stage(options.progress);
    bool first = true;
    uint64_t total = 0;
    do {
        uint64_t length;
        // Each GET asks for at most one piece starting at `have`; a missing file throws, because
        // missingIsError is true.
        startDownload(name, have, pieceSizeOf(options), true, &length);
        // The first reply's length fixes the total, and the stage starts only then, so it knows
        // the total.
        if (first) {
            total = length;
            first = false;
            stage.start("download", total, have);
        }
        // Every later reply must announce the same length, and a part longer than that length also
        // throws.
        if (length != total || have > total)
            CSException::throwExceptionf(CS_CONTEXT, MC_ERR_REMOTE_CHANGED,
                                         "%s changed during the download: %" PRIu64 " bytes, then %" PRIu64,
                                         name, total, length);
        uint64_t before = have;
        while (uint32_t n = myConnection->readBody(myBuffer, BUFFER_SIZE)) {
            // A chunk that runs past the total throws; the connection is closed first, since the
            // rest of that body is left unread.
            if (n > total - have) {
                myConnection->close();
                CSException::throwExceptionf(CS_CONTEXT, MC_ERR_BAD_REPLY,
                                             "The server sent more of %s than its %" PRIu64 " bytes", name,
                                             total);
            }
            part->write(myBuffer, have, n);
            have += n;
            result->moved += n;
            stage.update(have);
            pacer.account(n);
        }
        myConnection->endReply();
        // A round that adds no bytes while some remain would loop forever, so it throws instead.
        if (have == before && have < total)
            CSException::throwExceptionf(CS_CONTEXT, MC_ERR_REMOTE_CHANGED, "%s shrank during the download",
                                         name);
    } while (have < total);
    // The length is set only once the whole file has been received.
    result->length = total;
}

void MCSpaceClient::get(const char *name, const char *localPath, const MCTransferOptions &options,
                        MCTransferResult *result) {
    enter_();
    checkName(myURL.getSpaceID(), name);
    *result = MCTransferResult();
    CSRef<CSPath> target(CSPath::newPath(localPath));
    bool isDir = false;
    // When the target is a directory, the file goes inside it under the last component of the
    // remote name.
    if (target->exists(&isDir) && isDir)
        target.reset(CSPath::newPath(target.detach(), lastComponent(name)));
    // If that path is a directory as well, the call fails with EISDIR.
    if (target->exists(&isDir) && isDir)
        CSException::throwFileError(CS_CONTEXT, target->getCString(), EISDIR);
    CSStaticStringBuffer partText;
    partText.appendf("%s%s", target->getCString(), PART_SUFFIX);
    CSRef<CSPath> partPath(CSPath::newPath(partText.getBuffer(true)));
    // The data is written to the target path plus PART_SUFFIX, and receiveFile() resumes from
    // whatever this part file already holds.
    CSRef<CSFile> part(partPath->createFile(0));
    receiveFile(name, part.get(), options, result);
    part->close();
    // The target is replaced only after the whole file is received, so any failure leaves the part
    // file and the old target in place.
    if (target->exists())
        target->removeFile();
    partPath->move(target.get());
}
