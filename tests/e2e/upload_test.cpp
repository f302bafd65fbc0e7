/*
 * Uploads against the running server: PUT with truncation, offsets and gaps,
 * log records with their checksum, MD5 verification across requests, the
 * repository size limit, disk usage, "Expect: 100-continue" with curl, and
 * two uploads of one file at once.
 */
#include "TestContext.h"
#include "e2e/HttpClient.h"
#include "e2e/MerqServer.h"
#include "e2e/ServingHelpers.h"
#include "e2e/SpaceSession.h"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using serving::element;
using ::testing::HasSubstr;

namespace {

// The four bytes that logRecord puts in front of each record header, ahead of two checksum bytes
// and four length bytes; the cases below expect a body that does not start with them to be
// appended without any check.
constexpr uint8_t MAGIC[4] = {0xFA, 0x01, 0xAB, 0x02};
// logRecord announces the content size minus this, so content must hold at least 32 bytes or the
// unsigned subtraction wraps around; recordContent uses 100 + 32 bytes and so announces 100.
constexpr uint32_t RECORD_EXTRA = 32; /* checksummed bytes beyond the announced length */
// Bound for waitForDiskUsage, which reads the file every 50 ms, so about 100 reads before it gives
// up.
constexpr int DISK_USAGE_WAIT_MS = 5000;

// Deterministic bytes: the seed is mixed once, then each step advances a linear congruential state
// and keeps bits 16 to 23 of it. Equal size and seed always give equal bytes, so a test can
// rebuild the expected content instead of storing it.
std::string binaryData(size_t size, uint32_t seed) {
    std::string data(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        data[i] = (char)(x >> 16);
    }
    return data;
}

// Digest of the whole buffer in a single update; tests compare its text with the digests the
// server quotes in its messages.
std::string md5Text(const std::string &data) {
    MD5Context md5;
    md5Init(&md5);
    md5Update(&md5, data.data(), (uint32_t)data.size());
    md5Final(&md5);
    return md5.digestText;
}

/* The record checksum; `arithmetic` selects the sign-extending shift the server and its clients use. */
uint32_t recordChecksum(const std::string &content, bool arithmetic = true) {
    // Each byte enters four bits higher up, so the top nibble fills after eight bytes and must be
    // folded back in on each later step.
    uint32_t h = 0;
    for (unsigned char b : content) {
        h = (h << 4) + b;
        uint32_t g = h & 0xF0000000u;
        // The two variants differ only when bit 31 of g is set: the sign-extending shift then also
        // flips bits 8 to 31 of h.
        if (g)
            h = h ^ (arithmetic ? (uint32_t)((int32_t)g >> 24) : g >> 24) ^ g;
    }
    // Folds the upper half onto the lower one and keeps 16 bits, matching the two checksum bytes
    // of the header; empty content gives 0.
    return ((h >> 16) ^ h) & 0xFFFF;
}

/* A log record: header with `checksum` and length L = content size - 32, then the content. */
std::string logRecord(const std::string &content, uint32_t checksum) {
    // The header is 4 magic, 2 checksum and 4 length bytes, 10 in all; the NineBytes case below is
    // one short of that.
    uint32_t length = (uint32_t)content.size() - RECORD_EXTRA;
    std::string record(reinterpret_cast<const char *>(MAGIC), sizeof(MAGIC));
    // Checksum and length are written low byte first.
    record += (char)(checksum & 0xFF);
    record += (char)(checksum >> 8 & 0xFF);
    for (int i = 0; i < 4; i++)
        record += (char)(length >> (8 * i) & 0xFF);
    return record + content;
}

// Matches the name only at the start of a header line and with exact case, so the status line is
// never taken for a header.
std::string headerOf(const std::string &raw, const std::string &name) {
    size_t at = raw.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    // Skips the CR, LF, colon and space around the name; returns the rest of the text when the
    // value has no line end after it, and an empty string when the header is absent.
    at += name.size() + 4;
    return raw.substr(at, raw.find("\r\n", at) - at);
}

// Returns -1 when stat fails, so the polling loop in TwoUploadsOfOneFileNeverInterleave keeps
// waiting while the file is missing or still empty.
off_t fileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class UploadTest : public MerqServer {
protected:
    /* Creates the spaces, then starts the server with `lines` added to its configuration. */
    void startWithSpaces(int count = 1, const std::vector<std::string> &lines = {}) {
        // Extra lines must go in before writeConfig, and the spaces are created from the written
        // configuration before the server starts.
        for (const std::string &line : lines)
            addConfigLine(line);
        writeConfig();
        mySpaces = createTestSpaces(configPath(), count);
        ASSERT_TRUE(start());
    }
    // The server keeps each space's files under the data directory in a folder named by the space
    // id; tests read them there directly.
    std::string spaceFile(const std::string &name, size_t space = 0) const {
        return dataDir() + "/" + std::to_string(mySpaces[space].id) + "/" + name;
    }
    /* Waits (bounded) until the saved disk-usage total reads `expected`. */
    bool waitForDiskUsage(uint64_t expected) {
        // The whole file must equal the decimal text, so "1000" matches but "1000\n" or "10000" do
        // not.
        std::string text = std::to_string(expected);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DISK_USAGE_WAIT_MS);
        while (std::chrono::steady_clock::now() < deadline) {
            if (readFile(dataDir() + "/disk-usage") == text)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Reports the last content seen, then returns false so callers can wrap the call in
        // EXPECT_TRUE.
        ADD_FAILURE() << "disk-usage holds '" << readFile(dataDir() + "/disk-usage") << "', expected "
                      << text;
        return false;
    }
    SpaceSession newSession(size_t space = 0) { return SpaceSession(port(), mySpaces[space], true); }

    // Filled by startWithSpaces; indexed by spaceFile and newSession.
    std::vector<TestSpace> mySpaces;
};

void expectPutOK(const HttpReply &reply) {
    EXPECT_EQ(reply.status, 201) << reply.body;
    EXPECT_THAT(reply.body, HasSubstr("<p>Put OK</p>"));
}

TEST_F(UploadTest, BinaryDataMakesTheRoundTrip) {
    startWithSpaces();
    SpaceSession session = newSession();
    // A body of 307207 bytes, not a multiple of 1024.
    std::string data = binaryData(300 * 1024 + 7, 1);
    expectPutOK(session.put("dir/sub/data.bin", data));
    EXPECT_EQ(readFile(spaceFile("dir/sub/data.bin")), data);

    HttpReply reply = session.get("dir/sub/data.bin");
    EXPECT_EQ(reply.status, 200);
    // The P1Length header must carry the exact byte count.
    EXPECT_EQ(reply.header("P1Length"), std::to_string(data.size()));
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print two 300 KB strings.
    EXPECT_TRUE(reply.body == data);
}

TEST_F(UploadTest, KeyCodeChainHoldsOverManyRequestsAndConnections) {
    startWithSpaces();
    SpaceSession session = newSession();
    std::string previous = session.code();
    // Thirty PUTs, each of which must change the session's code; the connection is closed after
    // requests 4, 9, …, 29, six times in all, and the next request must leave the client connected
    // again.
    for (int i = 0; i < 30; i++) {
        HttpReply reply = session.put("chain.txt", "request " + std::to_string(i));
        ASSERT_EQ(reply.status, 201) << i << ": " << reply.body;
        EXPECT_NE(session.code(), previous);
        previous = session.code();
        EXPECT_TRUE(session.client().isConnected());
        /* Every fifth request comes on a new connection; the session goes on. */
        if (i % 5 == 4)
            session.client().close();
    }
    // A PUT without Seek-Pos replaces the file, so only the last body remains.
    EXPECT_EQ(readFile(spaceFile("chain.txt")), "request 29");
}

TEST_F(UploadTest, UsedCodeIsRefused) {
    startWithSpaces();
    SpaceSession session = newSession();
    // The answer taken before the PUT is the one that PUT uses up.
    std::string used = session.answer();
    expectPutOK(session.put("a.txt", "one"));
    HttpClient replay(port());
    ASSERT_TRUE(replay.connect());
    HttpReply reply;
    // Built by hand on a fresh connection so the spent code can be sent again; Content-Length 3
    // matches the body "two".
    ASSERT_TRUE(replay.request("PUT " + session.url("a.txt") +
                                   " HTTP/1.1\r\nContent-Length: 3\r\nP1Session: " + session.session() +
                                   "\r\nP1KeyCode: " + used + "\r\n\r\ntwo",
                               &reply));
    expectError("Access Denied: P1KeyCode");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(element(reply.body, "message"), "Access Denied: P1KeyCode (" + used + ") incorrect");
    // The refused request leaves the first upload untouched.
    EXPECT_EQ(readFile(spaceFile("a.txt")), "one");
}

TEST_F(UploadTest, TruncationOffsetsAndGaps) {
    startWithSpaces();
    SpaceSession session = newSession();
    const std::string path = spaceFile("f.bin");
    expectPutOK(session.put("f.bin", std::string(1000, 'x')));
    // The first upload sets the total to 1000.
    EXPECT_TRUE(waitForDiskUsage(1000));

    /* Without Seek-Pos the file is replaced. */
    expectPutOK(session.put("f.bin", "0123456789"));
    EXPECT_EQ(readFile(path), "0123456789");
    // Replacing 1000 bytes by 10 lowers the total to 10.
    EXPECT_TRUE(waitForDiskUsage(10));

    /* Inside the file: overwritten in place. */
    expectPutOK(session.put("f.bin", "abc", "Seek-Pos: 4\r\n"));
    // Bytes 4 to 6 are overwritten and the length stays 10.
    EXPECT_EQ(readFile(path), "0123abc789");

    /* Beyond its end: a gap of zero bytes. */
    expectPutOK(session.put("f.bin", "XY", "Seek-Pos: 15\r\n"));
    // Seek-Pos 15 on a 10-byte file: bytes 10 to 14 become zero and "XY" lands at 15 and 16,
    // giving 17 bytes.
    EXPECT_EQ(readFile(path), std::string("0123abc789") + std::string(5, '\0') + "XY");
    EXPECT_TRUE(waitForDiskUsage(17));

    /* The query parameter wins over the header. */
    expectPutOK(session.request("PUT", "f.bin?SeekPos=1", "!", "Seek-Pos: 0\r\n"));
    // "0!2" proves offset 1 was used: with the header's 0 the file would start "!12".
    EXPECT_EQ(readFile(path).substr(0, 3), "0!2");
}

TEST_F(UploadTest, DiskUsageFollowsTheFilesRealSize) {
    startWithSpaces();
    SpaceSession session = newSession();
    expectPutOK(session.put("a.bin", std::string(1000, 'a')));
    expectPutOK(session.put("b.bin", std::string(500, 'b')));
    EXPECT_TRUE(waitForDiskUsage(1500));
    /* A rewrite in the middle does not shrink the file, nor the total. */
    expectPutOK(session.put("a.bin", "0123456789", "Seek-Pos: 100\r\n"));
    EXPECT_TRUE(waitForDiskUsage(1500));
    /* An empty body at an offset changes nothing. */
    expectPutOK(session.put("a.bin", "", "Seek-Pos: 5000\r\n"));
    EXPECT_EQ(fileSize(spaceFile("a.bin")), 1000);
    EXPECT_TRUE(waitForDiskUsage(1500));
    /* The total is saved at shutdown and read back at the next start. */
    expectPutOK(session.put("b.bin", "bb"));
    session.client().close();
    ASSERT_TRUE(stop());
    EXPECT_EQ(readFile(dataDir() + "/disk-usage"), "1002");
}

TEST_F(UploadTest, PutRefusesDirectoriesAndLinks) {
    startWithSpaces();
    SpaceSession session = newSession();
    expectPutOK(session.put("dir/inner.txt", "x"));
    // "dir" exists as a directory made by the previous PUT; the message names it as space id /
    // path.
    HttpReply reply = session.put("dir", "data");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(element(reply.body, "message"),
              "Not a regular file: " + std::to_string(mySpaces[0].id) + "/dir");

    std::string outside = dir() + "/outside.txt";
    writeFile(outside, "keep");
    // The link sits inside the space and points to a file outside it; the server must refuse it
    // and leave the target as it was.
    ASSERT_EQ(symlink(outside.c_str(), spaceFile("link.txt").c_str()), 0);
    // A fresh login is taken before the session is used again after the refused PUT.
    ASSERT_TRUE(session.login());
    reply = session.put("link.txt", "overwritten");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(readFile(outside), "keep");
}

/* ---- Log records ("Seek-Pos: EOF") ---- */

TEST_F(UploadTest, ChecksumUsesTheArithmeticShift) {
    /* The content below drives bit 31 into the hash, where the two shifts differ. */
    std::string content = binaryData(200, 7);
    // binaryData(200, 7) starts with the same 132 bytes as recordContent, since each byte depends
    // only on the seed and its position.
    EXPECT_NE(recordChecksum(content, true), recordChecksum(content, false));
}

// One case of LogRecordTest; body and message are functions, so they are computed when a test
// runs, not while RECORD_CASES is built.
struct RecordCase {
    const char *name;
    std::function<std::string()> body;
    int status;
    std::function<std::string()> message; /* expected error message; empty for success */
    // Whether the file must end as "existing" followed by the body, or keep "existing" alone.
    bool appended;
};

class LogRecordTest : public UploadTest, public ::testing::WithParamInterface<RecordCase> {};

// Built once on first call: 132 bytes, so logRecord announces a length of 100.
std::string recordContent() {
    static const std::string content = binaryData(100 + RECORD_EXTRA, 7);
    return content;
}

// Cases cover a valid record, one with bytes past the checked part, a wrong checksum, a header one
// byte short, a body without the magic bytes (appended unchecked) and an empty body (refused).
const RecordCase RECORD_CASES[] = {
    {"ValidRecord", [] { return logRecord(recordContent(), recordChecksum(recordContent())); }, 201,
     [] { return std::string(); }, true},
    {"ValidRecordWithTrailingBytes",
     [] { return logRecord(recordContent(), recordChecksum(recordContent())) + "unchecked tail"; }, 201,
     [] { return std::string(); }, true},
    {"WrongChecksum", [] { return logRecord(recordContent(), recordChecksum(recordContent()) ^ 0x5A); }, 417,
     [] {
         char text[64];
         // The sent value is printed with %X and the expected one with %x; a checksum of 0x1234
         // sent as 0x126E would read "CheckSum Failed: 126E != 1234".
         snprintf(text, sizeof(text), "CheckSum Failed: %X != %x", recordChecksum(recordContent()) ^ 0x5A,
                  recordChecksum(recordContent()));
         return std::string(text);
     },
     false},
    {"NineBytes", [] { return std::string("\xFA\x01\xAB\x02\x00\x00\x01\x00\x00", 9); }, 417,
     [] { return std::string("Log message too short: 9 < 10"); }, false},
    {"WrongMagicIsAppendedUnchecked", [] { return std::string("plain text appended without a record"); }, 201,
     [] { return std::string(); }, true},
    {"EmptyBody", [] { return std::string(); }, 417,
     [] { return std::string("CheckSum Failed: FFFFFFFF != 0"); }, false},
};

TEST_P(LogRecordTest, AppendsOrLeavesTheFileAtItsOldSize) {
    const RecordCase &c = GetParam();
    startWithSpaces();
    SpaceSession session = newSession();
    // Existing content makes an append visible and lets a refusal be checked as "file unchanged".
    expectPutOK(session.put("journal.log", "existing"));
    std::string body = c.body();
    HttpReply reply = session.put("journal.log", body, "Seek-Pos: EOF\r\n");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // Cases with an empty message check only the status and the file.
    if (!c.message().empty()) {
        EXPECT_EQ(element(reply.body, "message"), c.message());
    }
    EXPECT_EQ(readFile(spaceFile("journal.log")), c.appended ? "existing" + body : "existing");
}

// Each case's name becomes the test name, e.g. Records/LogRecordTest.WrongChecksum.
INSTANTIATE_TEST_SUITE_P(Records, LogRecordTest, ::testing::ValuesIn(RECORD_CASES),
                         [](const ::testing::TestParamInfo<RecordCase> &info) { return info.param.name; });

TEST_F(UploadTest, LowerCaseEofAppendsAndRecordsFollowEachOther) {
    startWithSpaces();
    SpaceSession session = newSession();
    std::string first = logRecord(recordContent(), recordChecksum(recordContent()));
    // 42 bytes of content, announcing a length of 10.
    std::string second =
        logRecord(binaryData(10 + RECORD_EXTRA, 3), recordChecksum(binaryData(10 + RECORD_EXTRA, 3)));
    // The lower-case "eof" must append like "EOF", and the second record must land right after the
    // first.
    expectPutOK(session.put("journal.log", first, "Seek-Pos: eof\r\n"));
    expectPutOK(session.put("journal.log", second, "Seek-Pos: EOF\r\n"));
    EXPECT_EQ(readFile(spaceFile("journal.log")), first + second);
}

TEST_F(UploadTest, AppendCutShortLeavesTheFileAtItsOldSize) {
    startWithSpaces();
    SpaceSession session = newSession();
    expectPutOK(session.put("journal.log", "existing"));
    std::string record = logRecord(recordContent(), recordChecksum(recordContent()));
    /* Half the record, then the client stops sending. */
    std::string raw =
        rawExchange(port(),
                    session.sessionHead("PUT", "journal.log", record.size(), "Seek-Pos: EOF\r\n") +
                        record.substr(0, record.size() / 2),
                    10000, true);
    // Content-Length announces the whole record, but only half arrives; the server must answer
    // with this message, log a warning and keep none of the partial append.
    EXPECT_THAT(raw, HasSubstr("<message>Unexpected end of HTTP body</message>"));
    EXPECT_TRUE(waitForText("[Warning] ", 5000));
    EXPECT_THAT(logText(), HasSubstr("Body too short for "));
    EXPECT_EQ(readFile(spaceFile("journal.log")), "existing");
}

/* ---- MD5 verification ---- */

TEST_F(UploadTest, MD5CheckAcceptsTheRightDigestAndRefusesAWrongOne) {
    startWithSpaces();
    SpaceSession session = newSession();
    std::string data = binaryData(200000, 2);
    std::string digest = md5Text(data);
    // A 200000-byte upload whose digest matches is accepted.
    expectPutOK(session.put("m.bin", data, "P1MD5Check: " + digest + "\r\n"));

    std::string wrong = md5Text("something else");
    expectError("MD5 Check failed on");
    expectError("Length read: 200000, will reset to: 200000");
    // An empty PUT at the file's length adds nothing and only asks for a check of the whole file.
    HttpReply reply = session.put("m.bin", "", "Seek-Pos: 200000\r\nP1MD5Check: " + wrong + "\r\n");
    EXPECT_EQ(reply.status, 417);
    // The reply quotes the server's digest first and the client's second.
    EXPECT_EQ(element(reply.body, "message"), "MD5 check failed: server: " + digest + ", client: " + wrong);
    EXPECT_THAT(logText(), HasSubstr("Length read: 200000, will reset to: 200000"));

    /* The failed check reset the state: the next one hashes the file from byte 0 (lower case accepted). */
    ASSERT_TRUE(session.login());
    std::string lower = digest;
    for (char &ch : lower)
        ch = (char)tolower(ch);
    // The same check succeeds with the digest in lower case.
    expectPutOK(session.put("m.bin", "", "Seek-Pos: 200000\r\nP1MD5Check: " + lower + "\r\n"));
}

TEST_F(UploadTest, ChangedReuploadVerifies) {
    startWithSpaces();
    SpaceSession session = newSession();
    std::string first = binaryData(150000, 3);
    expectPutOK(session.put("r.bin", first, "P1MD5Check: " + md5Text(first) + "\r\n"));

    /* The same name again, replaced from the start with other bytes, sent in two pieces. */
    std::string second = binaryData(150000, 4);
    // The first 70000 bytes replace the file without any check.
    expectPutOK(session.put("r.bin", second.substr(0, 70000)));
    // The remaining 80000 bytes go in at offset 70000 with the digest of all 150000 bytes, so the
    // digest must also cover bytes written by the unchecked PUT.
    expectPutOK(session.put("r.bin", second.substr(70000),
                            "Seek-Pos: 70000\r\nP1MD5Check: " + md5Text(second) + "\r\n"));

    /* A rewrite inside the hashed part, then a check of the whole file. */
    std::string patched = second;
    patched.replace(1000, 5, "HELLO");
    expectPutOK(session.put("r.bin", "HELLO", "Seek-Pos: 1000\r\n"));
    // An empty PUT at the length checks the file after the 5-byte patch at offset 1000.
    expectPutOK(session.put("r.bin", "", "Seek-Pos: 150000\r\nP1MD5Check: " + md5Text(patched) + "\r\n"));

    /* Appending to a verified file, then checking the longer file. */
    std::string longer = patched + "tail";
    // Four bytes at offset 150000 make a 150004-byte file, whose digest goes with that same
    // request.
    expectPutOK(session.put("r.bin", "tail", "Seek-Pos: 150000\r\nP1MD5Check: " + md5Text(longer) + "\r\n"));
}

TEST_F(UploadTest, EmptyPutWithoutSeekPosTruncatesBeforeTheCheck) {
    startWithSpaces();
    SpaceSession session = newSession();
    expectPutOK(session.put("t.bin", "some content"));
    // An empty body without Seek-Pos cuts the file to zero bytes, and the check then matches the
    // digest of empty input.
    expectPutOK(session.put("t.bin", "", "P1MD5Check: " + md5Text("") + "\r\n"));
    EXPECT_EQ(fileSize(spaceFile("t.bin")), 0);
}

TEST_F(UploadTest, SlowCheckTimesOutAndIsFinishedByEmptyPuts) {
    // The configuration line sets the check time-out to 1; the 16 MiB file below is meant to need
    // more than one time-out to hash.
    startWithSpaces(1, {"put-verify-timeout = 1"});
    SpaceSession session = newSession();
    const size_t size = 16 * 1024 * 1024;
    std::string data = binaryData(size, 5);
    std::string check = "P1MD5Check: " + md5Text(data) + "\r\n";

    /* Sent without a check, the file has no digest yet: the first check must hash all of it. */
    expectPutOK(session.put("big.bin", data));
    const std::string resume = "Seek-Pos: " + std::to_string(size) + "\r\n" + check;
    std::string raw = rawExchange(port(), session.sessionHead("PUT", "big.bin", 0, resume));
    // A time-out is answered with an interim status 100 whose body reports -6, the file length and
    // how far hashing got.
    ASSERT_EQ(raw.substr(0, 12), "HTTP/1.1 100") << raw.substr(0, 300);
    EXPECT_EQ(element(raw, "errorcode"), "-6");
    EXPECT_EQ(element(raw, "message"), "MD5 check timeout");
    EXPECT_EQ(element(raw, "filelength"), std::to_string(size));
    uint64_t offset = std::stoull(element(raw, "md5offset"));
    EXPECT_GT(offset, 0u);
    EXPECT_LT(offset, size);

    /* Empty PUTs at the file's length resume the check where it stopped. */
    int requests = 0;
    // Each round sends the next code from the previous reply; the loop stops at the first non-100
    // reply or after 16 MiB / 65536 + 1 = 257 rounds, and each reported offset must be larger than
    // the last.
    for (; raw.substr(0, 12) == "HTTP/1.1 100" && requests < (int)(size / 65536) + 1; requests++) {
        session.setCode(headerOf(raw, "P1NextCode"));
        raw = rawExchange(port(), session.sessionHead("PUT", "big.bin", 0, resume));
        if (raw.substr(0, 12) == "HTTP/1.1 100") {
            uint64_t next = std::stoull(element(raw, "md5offset"));
            EXPECT_GT(next, offset);
            offset = next;
        }
    }
    // The check must end with 201 and leave the file at its full length.
    EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 201") << raw.substr(0, 300);
    EXPECT_EQ(fileSize(spaceFile("big.bin")), (off_t)size);

    /* The finished digest is kept: checking the unchanged file again needs no hashing and no time. */
    session.setCode(headerOf(raw, "P1NextCode"));
    raw = rawExchange(port(), session.sessionHead("PUT", "big.bin", 0, resume));
    EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 201") << raw.substr(0, 300);
}

TEST_F(UploadTest, CheckedUploadIsHashedWhileItStreams) {
    startWithSpaces(1, {"put-verify-timeout = 1"});
    SpaceSession session = newSession();
    const size_t size = 16 * 1024 * 1024;
    std::string data = binaryData(size, 6);
    /* The digest follows the body, so even a tiny time-out leaves nothing to hash afterwards. */
    expectPutOK(session.put("streamed.bin", data, "P1MD5Check: " + md5Text(data) + "\r\n"));
    /* A wrong digest is still caught, and resets the state. */
    expectError("MD5 Check failed on");
    expectError("Length read:");
    // The same body with a wrong digest must be refused with 417, quoting both digests.
    HttpReply reply = session.put("streamed.bin", data, "P1MD5Check: " + md5Text("other") + "\r\n");
    EXPECT_EQ(reply.status, 417);
    EXPECT_EQ(element(reply.body, "message"),
              "MD5 check failed: server: " + md5Text(data) + ", client: " + md5Text("other"));
}

/* ---- Repository size ---- */

TEST_F(UploadTest, FullRepositoryRefusesUploadsUntilAFileIsRemoved) {
    // 10 MiB: 10 × 1024 × 1024 bytes.
    const uint64_t limit = 10485760;
    startWithSpaces(1, {"repository-size = " + std::to_string(limit)});
    SpaceSession session = newSession();
    // Leaves the repository one byte below the limit.
    expectPutOK(session.put("almost.bin", std::string(limit - 1, 'a')));
    /* Below the limit an upload is taken, even one that reaches past it. */
    expectPutOK(session.put("one.bin", "x"));
    // Now use equals the limit, so the next upload is refused with 503 and no file is created.
    HttpReply reply = session.put("more.bin", "y");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(element(reply.body, "errorcode"), "-25016");
    EXPECT_EQ(element(reply.body, "message"), "Repository is full: 10485760 >= 10485760");
    EXPECT_FALSE(fileExists(spaceFile("more.bin")));

    ASSERT_TRUE(session.login());
    // Removing one.bin brings use back below the limit, so the same upload then succeeds.
    HttpReply removed = session.post("one.bin", "REMOVE");
    EXPECT_THAT(removed.body, HasSubstr("Removed OK"));
    expectPutOK(session.put("more.bin", "y"));
}

/* ---- Interoperability and concurrency ---- */

TEST_F(UploadTest, CurlUploadGetsItsContinueAtOnce) {
    startWithSpaces();
    SpaceSession session = newSession();
    std::string local = dir() + "/curl-upload.bin";
    std::string data = binaryData(2 * 1024 * 1024, 9);
    writeFile(local, data);
    std::string trace = dir() + "/curl-trace.txt";
    // -T sends the file as a PUT, -w prints the status and total time on stdout, and -v writes the
    // exchange to the trace file via stderr.
    std::string command = "curl -s -v -o /dev/null -w '%{http_code} %{time_total}' -T " + local +
                          " -H 'P1Session: " + session.session() + "' -H 'P1KeyCode: " + session.answer() +
                          "' http://127.0.0.1:" + std::to_string(port()) + session.url("curl.bin") + " 2>" +
                          trace;
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char result[128] = "";
    ASSERT_NE(fgets(result, sizeof(result), pipe), nullptr);
    pclose(pipe);
    int status = 0;
    // Starts at 99, so an unread time would fail the check below.
    double seconds = 99;
    ASSERT_EQ(sscanf(result, "%d %lf", &status, &seconds), 2) << result;
    EXPECT_EQ(status, 201);
    std::string verbose = readFile(trace);
    EXPECT_THAT(verbose, HasSubstr("Expect: 100-continue"));
    EXPECT_THAT(verbose, HasSubstr("HTTP/1.1 100 Continue"));
    /* Without the interim reply curl waits a whole second before it sends the body. */
    EXPECT_LT(seconds, 0.9);
    // == inside EXPECT_TRUE avoids printing 2 MiB on a mismatch.
    EXPECT_TRUE(readFile(spaceFile("curl.bin")) == data);
}

TEST_F(UploadTest, TwoUploadsOfOneFileNeverInterleave) {
    startWithSpaces();
    SpaceSession first = newSession();
    SpaceSession second = newSession();
    const size_t size = 1024 * 1024;
    const std::string a(size, 'a');
    const std::string b(size, 'b');
    // Both heads are built before either upload starts.
    std::string headA = first.sessionHead("PUT", "same.bin", size);
    std::string headB = second.sessionHead("PUT", "same.bin", size);

    std::string replyA, replyB;
    /* A sends its first half and pauses while B sends everything; then A finishes. */
    std::thread uploaderA([&] {
        replyA = rawExchange(port(), headA + a.substr(0, size / 2), 10000, false, a.substr(size / 2), 200);
    });
    /* B starts once A holds the file (its bytes have arrived there). */
    for (int i = 0; i < 200 && fileSize(spaceFile("same.bin")) <= 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread uploaderB([&] { replyB = rawExchange(port(), headB + b); });
    uploaderA.join();
    uploaderB.join();
    EXPECT_EQ(replyA.substr(0, 12), "HTTP/1.1 201") << replyA.substr(0, 200);
    EXPECT_EQ(replyB.substr(0, 12), "HTTP/1.1 201") << replyB.substr(0, 200);
    std::string stored = readFile(spaceFile("same.bin"));
    // Both uploads must succeed, and the stored file must be all 'a' or all 'b'.
    EXPECT_TRUE(stored == a || stored == b) << "the file mixes both uploads";
}

} // namespace
