/*
 * PUT: stores the request body in a file of a space, from the start
 * (replacing the file), at an offset ("Seek-Pos"), or appended at the end as a
 * checksummed log record ("Seek-Pos: EOF"); then, when "P1MD5Check" is given,
 * verifies the whole file against it through the file's upload state, which
 * keeps its progress between requests.
 *
 * The file's exclusive lock is held for the whole request, so two uploads of
 * one file never interleave and REMOVE/RENAME wait for them.
 */
#include "ConnectionHandler_merq.h"
#include "FileState_merq.h"
#include "config_merq.h"
#include "merq_errors.h"

#include "CSException.h"
#include "CSFile.h"
#include "CSHTTPStream.h"
#include "CSLog.h"
#include "CSMD5.h"
#include "CSMemory.h"
#include "CSPath.h"
#include "CSString.h"
#include "CSSys.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr int32_t STATUS_CREATED = 201;
constexpr uint32_t CHUNK_SIZE = MSConnectionHandler::TRANSFER_SIZE; /* bytes per body read and file read */
constexpr uint64_t MICROSECONDS_PER_MILLISECOND = 1000;

/* The log record appended with "Seek-Pos: EOF", little-endian. */
constexpr uint8_t RECORD_MAGIC[4] = {0xFA, 0x01, 0xAB, 0x02};
constexpr uint32_t RECORD_HEADER_SIZE = 10;   /* bytes: magic, checksum, length */
constexpr uint32_t RECORD_CHECKSUM_AT = 4;    /* offset of the 16-bit checksum */
constexpr uint32_t RECORD_LENGTH_AT = 6;      /* offset of the 32-bit content length */
constexpr uint64_t RECORD_EXTRA_CONTENT = 32; /* checksummed bytes beyond the announced length */
/* The expected checksum before a record header was read: never a 16-bit value. */
constexpr uint32_t NO_RECORD_CHECKSUM = 0xFFFFFFFF;

/* The leading decimal digits of `text` (0 when there are none); -25014 when they reach 2^64 - 1, where no
 * byte can be written. */
uint64_t readOffset(const char *text) {
    enter_();
    uint64_t value = MSConnectionHandler::leadingDecimal(text, 0);
    if (value == UINT64_MAX)
        CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_BAD_REQUEST, "Bad Seek-Pos: %s", text);
    return value;
}

/* The running checksum of a log record's content. */
class RecordChecksum {
public:
    void add(const uint8_t *data, uint32_t length) {
        for (uint32_t i = 0; i < length; i++) {
            myHash = (myHash << 4) + data[i];
            uint32_t g = myHash & 0xF0000000u;
            /* The shift is arithmetic: clients compute it the same way. */
            if (g)
                myHash = myHash ^ (uint32_t)((int32_t)g >> 24) ^ g;
        }
    }
    uint32_t value() const { return ((myHash >> 16) ^ myHash) & 0xFFFF; }

private:
    uint32_t myHash = 0;
};

/*
 * The digest of a checked upload, carried on while the body streams when the
 * file's state had hashed exactly up to the start offset: the check then needs
 * no second pass over the bytes just written. A copy, so that the state's
 * mutex is not held while the client sends.
 */
struct StreamedDigest {
    bool active = false;
    uint64_t from = 0;   /* the state's hashed length when the copy was taken */
    uint64_t hashed = 0; /* bytes of the file in `md5` */
    MD5Context md5 = {};
};

/* How the body of one PUT is placed and checked. */
struct UploadPlan {
    const char *pathText = nullptr;
    uint64_t startOffset = 0;
    uint64_t bodyLength = 0;
    bool recordMode = false; /* "Seek-Pos: EOF" */
    StreamedDigest digest;
};

/* Follows a log record through the body's chunks. */
class RecordCheck {
public:
    /* The first chunk decides whether the append carries a record. */
    bool begin(const uint8_t *chunk, uint32_t length) {
        enter_();
        if (length < RECORD_HEADER_SIZE)
            CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_BAD_BODY, "Log message too short: %llu < 10",
                                         (unsigned long long)length);
        if (memcmp(chunk, RECORD_MAGIC, sizeof(RECORD_MAGIC)) != 0)
            return false;
        myExpected = (uint32_t)chunk[RECORD_CHECKSUM_AT] | (uint32_t)chunk[RECORD_CHECKSUM_AT + 1] << 8;
        uint32_t contentLength = 0;
        for (int i = 3; i >= 0; i--)
            contentLength = contentLength << 8 | chunk[RECORD_LENGTH_AT + i];
        myRemaining = contentLength + RECORD_EXTRA_CONTENT;
        add(chunk + RECORD_HEADER_SIZE, length - RECORD_HEADER_SIZE);
        return true;
    }
    void add(const uint8_t *data, uint32_t length) {
        uint32_t count = myRemaining < length ? (uint32_t)myRemaining : length;
        myChecksum.add(data, count);
        myRemaining -= count;
    }
    void finish() const {
        enter_();
        if (myExpected != myChecksum.value())
            CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_BAD_BODY, "CheckSum Failed: %X != %x",
                                         myExpected, myChecksum.value());
    }

private:
    uint32_t myExpected = NO_RECORD_CHECKSUM;
    uint64_t myRemaining = 0;
    RecordChecksum myChecksum;
};

/* Fills `buffer` from the body until it is full or the stream gives nothing more. */
uint32_t readChunk(CSHTTPInputStream *input, uint8_t *buffer, uint32_t size) {
    uint32_t got = 0;
    while (got < size) {
        uint32_t n = input->read(buffer + got, size - got);
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

/* Streams the body into the file at the plan's offset, checking a log record on the way. */
void writeBody(CSHTTPInputStream *input, CSFile *file, UploadPlan &plan) {
    enter_();
    CSStaticStringBuffer buffer;
    buffer.setLength(CHUNK_SIZE);
    uint8_t *chunk = (uint8_t *)buffer.getBuffer(false);
    bool recordMode = plan.recordMode;
    RecordCheck record;
    uint64_t offset = plan.startOffset;
    uint64_t received = 0;
    while (received < plan.bodyLength) {
        uint64_t left = plan.bodyLength - received;
        uint32_t length = readChunk(input, chunk, left < CHUNK_SIZE ? (uint32_t)left : CHUNK_SIZE);
        if (length == 0) {
            cs_logf(CSLOG_WARNING,
                    "Body too short for %s\nExpected: %llu, got so far: %llu, offset to write: %llu\n",
                    plan.pathText, (unsigned long long)plan.bodyLength, (unsigned long long)received,
                    (unsigned long long)plan.startOffset);
            CSException::throwException(CS_CONTEXT, MERQ_ERR_BAD_BODY, "Unexpected end of HTTP body");
        }
        if (recordMode) {
            if (received == 0)
                recordMode = record.begin(chunk, length);
            else
                record.add(chunk, length);
        }
        file->write(chunk, offset, length);
        if (plan.digest.active) {
            md5Update(&plan.digest.md5, chunk, length);
            plan.digest.hashed += length;
        }
        offset += length;
        received += length;
    }
    if (recordMode)
        record.finish();
}

/* Whether the kept digest of the file can still be trusted after this upload writes. */
bool keepsState(const BVFileState *state, const UploadPlan &plan, bool truncates) {
    bool finished = state->md5.digestText[0] != 0;
    if (truncates)
        return state->hashedLength == 0 && !finished;
    if (plan.bodyLength == 0)
        return true;
    return plan.startOffset >= state->hashedLength && !finished;
}

/*
 * A kept digest describes the bytes it has hashed: an upload that truncates
 * the file, writes into those bytes or extends a finished digest starts it
 * again from byte 0. A checked upload (not an append) that continues exactly
 * where its state stopped hashing streams its body into a copy of the digest.
 */
void prepareState(UploadPlan &plan, bool truncates, bool checked) {
    enter_();
    bool streams = checked && !plan.recordMode;
    BVFileState *found = streams
                             ? FileStateList::getFileState(plan.pathText, plan.startOffset + plan.bodyLength)
                             : FileStateList::findFileState(plan.pathText);
    if (!found)
        return;
    BVFileStateHold state(found);
    if (!keepsState(state.get(), plan, truncates))
        state->reset();
    if (streams && state->md5.digestText[0] == 0 && state->hashedLength == plan.startOffset) {
        plan.digest.active = true;
        plan.digest.from = state->hashedLength;
        plan.digest.hashed = state->hashedLength;
        plan.digest.md5 = state->md5;
    }
}

/* Feeds the file from the state's progress on into its digest, bounded by put-verify-timeout. */
void hashFile(MSConnectionHandler *handler, CSFile *file, BVFileState *state) {
    enter_();
    uint64_t timeout = SystemParameters::getPutVerifyTimeout() * MICROSECONDS_PER_MILLISECOND;
    uint64_t deadline = CSSys::sys_clockMicroseconds() + timeout;
    CSStaticStringBuffer buffer;
    buffer.setLength(CHUNK_SIZE);
    char *piece = buffer.getBuffer(false);
    for (;;) {
        uint32_t length = file->read(piece, state->hashedLength, CHUNK_SIZE, 0);
        if (length == 0)
            return;
        md5Update(&state->md5, piece, length);
        state->hashedLength += length;
        if (timeout && CSSys::sys_clockMicroseconds() > deadline) {
            handler->md5Offset = state->hashedLength;
            handler->fileLength = state->fileLength;
            CSException::throwException(CS_CONTEXT, MERQ_ERR_MD5_TIMEOUT, "MD5 check timeout");
        }
    }
}

/* Compares the whole file's MD5 digest with the client's, resuming the file's kept state. */
void checkMD5(MSConnectionHandler *handler, CSFile *file, const UploadPlan &plan, const char *clientDigest) {
    enter_();
    BVFileStateHold state(FileStateList::getFileState(plan.pathText, plan.startOffset + plan.bodyLength));
    bool finished = state->md5.digestText[0] != 0;
    /* The file's lock kept the hashed bytes as they were; a state recycled meanwhile is not adopted. */
    if (plan.digest.active && !finished && state->hashedLength == plan.digest.from) {
        state->md5 = plan.digest.md5;
        state->hashedLength = plan.digest.hashed;
    }
    /* A finished digest that no longer covers the whole file is of no use. */
    if (finished && state->hashedLength != file->getEOF()) {
        state->reset();
        finished = false;
    }
    if (!finished) {
        hashFile(handler, file, state.get());
        md5Final(&state->md5);
    }
    if (strcasecmp(state->md5.digestText, clientDigest) == 0)
        return;
    char serverDigest[MD5_TEXT_SIZE];
    snprintf(serverDigest, sizeof(serverDigest), "%s", state->md5.digestText);
    state->reset();
    cs_logf(CSLOG_ERROR, "MD5 Check failed on %s\nLength read: %llu, will reset to: %llu\n", plan.pathText,
            (unsigned long long)(plan.startOffset + plan.bodyLength), (unsigned long long)plan.startOffset);
    CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_MD5_FAILED, "MD5 check failed: server: %s, client: %s",
                                 serverDigest, clientDigest);
}

/* The file of the request opened for writing (made when missing) and exclusively locked. */
CSFile *openUploadFile(CSPath *path, const char *requestPath) {
    enter_();
    bool isDir = false;
    if (path->isLink() || (path->exists(&isDir) && isDir))
        CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_ILLEGAL_PATH, "Not a regular file: %s",
                                     requestPath);
    CSRef<CSFile> file(path->createFile(0));
    file->lock();
    return file.detach();
}

/* After a failed upload: an append is cut back; the disk usage follows the file. The exception stays. */
void recoverFailedUpload(CSFile *file, uint64_t oldSize, bool cutBack) {
    enter_();
    CSException failure;
    failure.copyFrom(CSException::current());
    try_(a) {
        if (cutBack)
            file->setEOF(oldSize);
        SystemParameters::updateDiskUsage(oldSize, file->getEOF());
    }
    catch_(a) {
        CSException::logException();
    }
    CSException::current().copyFrom(failure);
}

} // namespace

void MSConnectionHandler::handlePut() {
    enter_();
    CSException::current().setErrorCode(0);
    prepareReply(false);
    parseRequestURI();
    verifySession();

    uint64_t limit = SystemParameters::getRepositorySize();
    uint64_t usage = SystemParameters::getDiskUsageTotal();
    if (limit && usage >= limit)
        CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_REPOSITORY_FULL, "Repository is full: %llu >= %llu",
                                     (unsigned long long)usage, (unsigned long long)limit);

    CSHTTPInputStream *input = getInput();
    UploadPlan plan;
    input->getContentLength(&plan.bodyLength);
    const char *seekPos = input->getHeaderText("Seek-Pos");
    const char *clientDigest = input->getHeaderText("P1MD5Check");
    bool truncates = seekPos == nullptr;
    plan.recordMode = seekPos && strcasecmp(seekPos, "EOF") == 0;
    if (seekPos && !plan.recordMode)
        plan.startOffset = readOffset(seekPos);

    CSRef<CSPath> path(newRequestPath());
    plan.pathText = path->getCString();
    CSRef<CSFile> file(openUploadFile(path.get(), getPath()->getCString()));
    uint64_t oldSize = file->getEOF();
    if (plan.recordMode)
        plan.startOffset = oldSize;
    if (plan.startOffset > UINT64_MAX - plan.bodyLength)
        CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_BAD_REQUEST, "Bad Seek-Pos: %s", seekPos);

    bool written = false;
    try_(a) {
        prepareState(plan, truncates, clientDigest != nullptr);
        if (truncates)
            file->setEOF(0);
        sendContinue();
        writeBody(input, file.get(), plan);
        written = true;
        if (clientDigest)
            checkMD5(this, file.get(), plan, clientDigest);
    }
    catch_(a) {
        recoverFailedUpload(file.get(), oldSize, plan.recordMode && !written);
        throw_();
    }
    SystemParameters::updateDiskUsage(oldSize, file->getEOF());
    writeReply(true, STATUS_CREATED, "Put OK");
}
