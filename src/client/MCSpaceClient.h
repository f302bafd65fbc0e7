/*
 * The client of one space, reached through its space URL: login and the
 * key-code chain, uploads in pieces with MD5 verification across requests,
 * downloads in pieces, removing and renaming files, deleting the space and
 * appending log records. Every operation that changes the space logs in when
 * the session holds no key code (first use, or after an error reply), so a
 * caller never handles sessions.
 *
 * put() resumes: when the server already holds a prefix of the file (its
 * "P1Length"), and the last bytes before that point match the local file, only
 * the rest is sent. The piece that completes the file carries the whole
 * file's digest ("P1MD5Check"): the pieces before it are hashed as they are
 * sent, the last one (at most CHECKED_PIECE_LIMIT bytes, split off a larger
 * piece) is hashed before it goes. While the server reports that its check
 * ran out of time, empty checked PUTs at the file's end continue it. A
 * mismatch is checked once more from byte 0, and if it persists the whole
 * file is sent again. Without verification (a caller's choice) a resume relies
 * on the matching last bytes alone. get() resumes a partial download kept
 * beside the target as NAME.part and renames it into place when complete.
 *
 * Failures are thrown: the server's errors with its own error code and the
 * message "HTTP <status> <reason>, error <code>: <message>" (with the restore
 * data when the server asks for a recovery; see MCErrors.h for the client's
 * own codes).
 *
 * Ownership: newClient() returns one reference the caller owns; the progress
 * object in MCTransferOptions is borrowed for the call.
 * Thread-safety: a client is used by one thread at a time.
 */
#pragma once

#include "CSMD5.h"
#include "CSObject.h"
#include "MCReplyDocument.h"
#include "MCSession.h"
#include "MCSpaceURL.h"

#include <cstdint>

class CSFile;
class CSHTTPHeaders;
class CSHTTPInputStream;
class CSStringBuffer;
class MCConnection;
class MCPacer;
class MCProgress;

struct MCTransferOptions {
    uint64_t pieceSize = 0; /* bytes per request; 0 = DEFAULT_PIECE_SIZE */
    uint64_t rateLimit = 0; /* bytes per second; 0 = no limit */
    bool verify = true;     /* put: have the server check the whole file's MD5 digest */
    MCProgress *progress = nullptr;
};

struct MCTransferResult {
    uint64_t length = 0;          /* bytes of the file */
    uint64_t resumedAt = 0;       /* where the (last) pass started */
    uint64_t moved = 0;           /* file bytes sent or received over the network */
    uint32_t checks = 0;          /* MD5 verification requests */
    uint32_t resends = 0;         /* whole re-sends after a mismatch */
    char md5[MD5_TEXT_SIZE] = ""; /* empty when the upload was not verified */
};

class MCSpaceClient : public CSObject {
public:
    static constexpr uint32_t BUFFER_SIZE = 256 * 1024;              /* bytes read or written at a time */
    static constexpr uint64_t DEFAULT_PIECE_SIZE = 64 * 1024 * 1024; /* bytes per PUT or GET request */
    static constexpr uint32_t TAIL_CHECK = 64 * 1024; /* bytes compared before a resume point */
    /* Bytes of the checked last piece at most: they are read twice (hashed before the piece is sent). */
    static constexpr uint64_t CHECKED_PIECE_LIMIT = 1024 * 1024;
    static constexpr uint32_t MAX_STALLED_CHECKS = 20;  /* time-out replies in a row without progress */
    static constexpr uint32_t PATH_LIMIT = 150;         /* characters of "ID/NAME" the server accepts */
    static constexpr uint32_t NEW_NAME_LIMIT = 259;     /* characters of a RENAME's new name */
    static constexpr const char *PART_SUFFIX = ".part"; /* a partial download's name ending */

    /* Parses the space URL (MC_ERR_BAD_URL); nothing is sent yet. */
    static MCSpaceClient *newClient(const char *spaceURL);
    ~MCSpaceClient() override;

    const MCSpaceURL &getURL() const { return myURL; }
    /* Read and write time-out in milliseconds (MCConnection::DEFAULT_TIMEOUT). */
    void setTimeout(uint32_t milliseconds);
    /* The restore identifier sent as "P1RID" with every request; 0 sends none. */
    void setRestoreID(uint64_t id) { myRestoreID = id; }

    void login();
    /* The remote file's length from "P1Length"; false when the file does not exist. */
    bool getRemoteLength(const char *name, uint64_t *length);
    void put(const char *localPath, const char *name, const MCTransferOptions &options,
             MCTransferResult *result);
    /* A local path that is a directory receives the file under its remote name's last component. */
    void get(const char *name, const char *localPath, const MCTransferOptions &options,
             MCTransferResult *result);
    /* True when the file was removed, false when it was already gone. */
    bool remove(const char *name);
    /* True when renamed, false when the file was already gone. */
    bool rename(const char *name, const char *newName);
    /* True when the space was deleted, false when it already was. */
    bool deleteSpace();
    /* Appends one log record with `payload` (at most MCLogRecord::MAX_PAYLOAD bytes). */
    void append(const char *name, const uint8_t *payload, uint32_t length);

    /* Refuses (MC_ERR_BAD_NAME) a name the request line or the server's path rules cannot take. */
    static void checkName(uint32_t spaceID, const char *name);

private:
    MCSpaceClient() = default;

    void requestURI(const char *name, CSStringBuffer *uri) const;
    void addCommonHeaders(CSHTTPHeaders *headers) const;
    /* Logs in when needed and adds the session's credentials. */
    void addCredentials(CSHTTPHeaders *headers);
    /* Sends a request with a body held in memory (or none) and reads the reply head. */
    CSHTTPInputStream *sendRequest(const char *method, const char *uri, const CSHTTPHeaders *headers,
                                   const void *body, uint32_t length);
    /* sendRequest, then finishReply. */
    CSHTTPInputStream *exchange(const char *method, const char *uri, const CSHTTPHeaders *headers,
                                const void *body, uint32_t length, bool changing);
    /* Reads the reply body and document, takes the next key code of a changing request, throws failures. */
    CSHTTPInputStream *finishReply(CSHTTPInputStream *reply, bool changing);
    [[noreturn]] void throwServerError(CSHTTPInputStream *reply);
    /* A POST command ("REMOVE" ...) on `name` (null: the space); true when the reply says `done`. */
    bool command(const char *name, const char *body, const char *done);

    /* Starts a download reply; false (reply ended) when the file is missing and that is allowed. */
    bool startDownload(const char *name, uint64_t offset, uint64_t maximum, bool missingIsError,
                       uint64_t *length);
    bool remoteTailMatches(const char *name, CSFile *file, uint64_t end);
    uint64_t resumePoint(const char *name, CSFile *file, uint64_t size);
    /* Reads [from, to) into `md5`, reporting the bytes done to `progress` when given. */
    void hashRange(CSFile *file, uint64_t from, uint64_t to, MD5Context *md5, MCProgress *progress);
    /* One PUT of [offset, offset + length), hashed into `md5` (when given) as it is read, with "P1MD5Check"
     * when `md5Check` is given. */
    void sendPiece(const char *name, CSFile *file, uint64_t offset, uint64_t length, MD5Context *md5,
                   const char *md5Check, const MCTransferOptions &options, MCPacer *pacer,
                   MCTransferResult *result);
    /* [from, to) in pieces of the options' size; nothing when the range is empty. */
    void sendPieces(const char *name, CSFile *file, uint64_t from, uint64_t to, MD5Context *md5,
                    const MCTransferOptions &options, MCPacer *pacer, MCTransferResult *result);
    /* Where the checked piece of an upload of [from, to) starts: the last piece, at most CHECKED_PIECE_LIMIT.
     */
    static uint64_t checkedPieceStart(uint64_t from, uint64_t to, const MCTransferOptions &options);
    /* A PUT with "P1MD5Check": 0 when the server's copy matches, else its time-out or mismatch code (other
     * failures are thrown). */
    int32_t sendChecked(const char *name, CSFile *file, uint64_t offset, uint64_t length, const char *md5,
                        const MCTransferOptions &options, MCPacer *pacer, MCTransferResult *result);
    /* Sends [start, size) with the last piece checked; the check's answer, the digest in result->md5. */
    int32_t sendVerified(const char *name, CSFile *file, uint64_t start, uint64_t size,
                         const MCTransferOptions &options, MCPacer *pacer, MCTransferResult *result);
    /* Follows the first check's `answer` with empty checked PUTs; false when the copy still differs. */
    bool verify(const char *name, CSFile *file, uint64_t size, const char *md5, int32_t answer,
                const MCTransferOptions &options, MCPacer *pacer, MCTransferResult *result);
    void receiveFile(const char *name, CSFile *part, const MCTransferOptions &options,
                     MCTransferResult *result);

    MCSpaceURL myURL;
    MCSession mySession;
    MCConnection *myConnection = nullptr;
    uint64_t myRestoreID = 0;
    MCReplyDocument myDocument;
    uint8_t *myBuffer = nullptr; /* BUFFER_SIZE bytes */
};
