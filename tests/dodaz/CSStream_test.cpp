/*
 * Tests for the stream classes: line reading, buffered input and output, HTTP head reading, socket
 * streams, piping and file streams. Most tests sit on memory streams from the test helpers, which
 * can hand out bytes in pieces of a set size, fail after a given count, and record each write
 * size, the data, flushes and closing. A wrapping stream is handed its source with no other
 * reference kept, so the tests that inspect a source or sink afterwards retain it once more. The
 * file tests write into a temporary directory and read the results back.
 */
#include "CSFile.h"
#include "CSHTTPStream.h"
#include "CSPath.h"
#include "CSSocket.h"
#include "CSStream.h"
#include "CSString.h"
#include "TestContext.h"
#include "dodaz/MemoryStreams.h"
#include "dodaz/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

/* Every line readLine() gives until it returns null. */
std::vector<std::string> linesOf(CSInputStream *stream) {
    std::vector<std::string> lines;
    for (;;) {
        // Stops at the first null line; an empty line may have null data, and the length is passed
        // on so embedded NUL bytes are kept.
        CSRef<CSStringBuffer> line(stream->readLine());
        if (!line)
            return lines;
        lines.emplace_back(line->data() ? line->data() : "", line->length());
    }
}

/* A buffered stream over memory, so that peek() works as it does on a connection. */
CSRef<CSBufferedInputStream> bufferedOver(const std::string &bytes, uint32_t chunk = UINT32_MAX) {
    // The default piece size hands the whole string out on the first read.
    return CSRef<CSBufferedInputStream>(
        CSBufferedInputStream::newStream(new MemoryInputStream(bytes, chunk)));
}

struct LineCase {
    const char *name;
    std::string bytes;
    std::vector<std::string> lines;
};

class ReadLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadLineTest, SplitsAtEveryLineEnd) {
    CSRef<CSBufferedInputStream> in = bufferedOver(GetParam().bytes);
    EXPECT_EQ(linesOf(in.get()), GetParam().lines);
}

// CR, LF and CRLF each end a line, as does the end of input; so "a\r\r\nb" gives "a", "", "b", and
// "x\r" gives only "x". Empty input gives no lines, and high bytes and NUL bytes pass through
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    LineEnds, ReadLineTest,
    ::testing::Values(LineCase{"Mixed", "a\r\nb\rc\nd", {"a", "b", "c", "d"}}, LineCase{"Empty", "", {}},
                      LineCase{"OnlyLineFeed", "\n", {""}}, LineCase{"CarriageReturnAtEnd", "x\r", {"x"}},
                      LineCase{"EmptyCrLfLines", "\r\n\r\n", {"", ""}},
                      LineCase{"CrCrLf", "a\r\r\nb", {"a", "", "b"}},
                      LineCase{"HighBytes", "\x80\xff\n\xfe", {"\x80\xff", "\xfe"}},
                      LineCase{"NulInLine", std::string("a\0b\n", 4), {std::string("a\0b", 3)}}),
    [](const ::testing::TestParamInfo<LineCase> &info) { return info.param.name; });

TEST(ReadLine, RefusesALongLineWithoutReadingIt) {
    const uint32_t max = 100;
    // A line of exactly the limit, then one of a million bytes, then "z".
    auto *source = new MemoryInputStream(std::string(max, 'x') + "\n" + std::string(1000000, 'y') + "\nz\n");
    CSRef<CSInputStream> in(source);
    bool tooLong = true;
    // tooLong starts true so the test can show that a successful read clears it.
    CSRef<CSStringBuffer> line(in->readLine(max, &tooLong));
    ASSERT_TRUE(line);
    EXPECT_FALSE(tooLong);
    EXPECT_EQ(line->length(), max);

    // The long line is refused with null and tooLong set. The source has given up 100 + 1 bytes
    // for the first line and its LF, then 101 for the limit plus one.
    line.reset(in->readLine(max, &tooLong));
    EXPECT_FALSE(line);
    EXPECT_TRUE(tooLong);
    /* The reader stopped one byte past the limit, not at the end of the line. */
    EXPECT_EQ(source->consumed(), max + 1 + max + 1);
}

TEST(ReadLine, OneBufferServesLineAfterLine) {
    CSRef<CSInputStream> in(new MemoryInputStream("a much longer first line\r\nshort\n\nlast"));
    // A 4-byte buffer that must still take the 24-byte first line, which shows that one buffer
    // grows to serve each line.
    CSStaticStringBuffer line(4);
    bool tooLong = true;
    std::vector<std::string> lines;
    while (in->readLine(&line, 100, &tooLong))
        lines.emplace_back(line.data(), line.length());
    EXPECT_FALSE(tooLong);
    EXPECT_EQ(lines, (std::vector<std::string>{"a much longer first line", "short", "", "last"}));

    CSRef<CSInputStream> longer(new MemoryInputStream("0123456789\nnext\n"));
    // A 10-byte line against a limit of 5 fails and sets tooLong.
    EXPECT_FALSE(longer->readLine(&line, 5, &tooLong));
    EXPECT_TRUE(tooLong);
}

TEST(ReadLine, LongLineWithoutLimitIsReadWhole) {
    std::string big(100000, 'q');
    // With no limit, a 100000-byte line is read whole across several buffer fills.
    CSRef<CSBufferedInputStream> in = bufferedOver(big + "\r\nend");
    EXPECT_EQ(linesOf(in.get()), (std::vector<std::string>{big, "end"}));
}

TEST(BufferedInput, BlockReadNeverMixesBufferedAndFreshBytes) {
    // The source gives up at most 10 bytes per read.
    auto *source = new MemoryInputStream("0123456789abcdefghij", 10);
    CSRef<CSBufferedInputStream> in(CSBufferedInputStream::newStream(source));
    EXPECT_EQ(in->read(), '0');
    char buffer[100];
    // The block read returns only the 9 bytes left in the buffer and does not top them up from the
    // source.
    EXPECT_EQ(in->read(buffer, 100), 9u);
    EXPECT_EQ(std::string(buffer, 9), "123456789");
    /* Buffer used up: the call goes straight to the source, which hands out its next piece. */
    EXPECT_EQ(in->read(buffer, 100), 10u);
    EXPECT_EQ(std::string(buffer, 10), "abcdefghij");
    // At the end the block read gives 0, while read and peek give -1.
    EXPECT_EQ(in->read(buffer, 100), 0u);
    EXPECT_EQ(in->read(), -1);
    EXPECT_EQ(in->peek(), -1);
}

TEST(BufferedInput, ReadsSingleBytesWithFewSourceReads) {
    std::string bytes;
    // Bytes cycle through 0..255, so each peek and read result can be checked against i & 0xff.
    for (int i = 0; i < 100000; i++)
        bytes += (char)(i & 0xff);
    auto *source = new MemoryInputStream(bytes);
    CSRef<CSBufferedInputStream> in(CSBufferedInputStream::newStream(source));
    for (int i = 0; i < 100000; i++) {
        ASSERT_EQ(in->peek(), i & 0xff);
        ASSERT_EQ(in->read(), i & 0xff);
    }
    EXPECT_EQ(in->read(), -1);
    // Three fills reach 98304 bytes and the fourth brings the last 1696.
    EXPECT_EQ(source->myBlockReads, 5); /* four 32768-byte fills and the one that found the end */
}

TEST(BufferedInput, ResetEmptiesTheBufferAndRewindsTheSource) {
    CSRef<CSBufferedInputStream> in = bufferedOver("abc");
    EXPECT_EQ(in->read(), 'a');
    // Bytes "b" and "c" were already buffered; reset drops them and rewinds the source, so the
    // whole "abc" comes back.
    in->reset();
    EXPECT_EQ(linesOf(in.get()), std::vector<std::string>{"abc"});
}

TEST(BufferedInput, ReportsTheReadAheadThatIsLeft) {
    auto *source = new MemoryInputStream("0123456789abcdefghij", 10);
    CSRef<CSBufferedInputStream> in(CSBufferedInputStream::newStream(source));
    // Nothing is read ahead until the first peek, which pulls in the source's first piece of 10
    // bytes.
    EXPECT_EQ(in->getBuffered(), 0u);
    EXPECT_EQ(in->peek(), '0');
    EXPECT_EQ(in->getBuffered(), 10u);
    EXPECT_EQ(in->read(), '0');
    EXPECT_EQ(in->getBuffered(), 9u);
    char buffer[100];
    EXPECT_EQ(in->read(buffer, 4), 4u);
    EXPECT_EQ(in->getBuffered(), 5u);
    EXPECT_EQ(in->read(buffer, 100), 5u);
    EXPECT_EQ(in->getBuffered(), 0u);
    /* A block read of an empty buffer goes to the source and reads nothing ahead. */
    EXPECT_EQ(in->read(buffer, 100), 10u);
    EXPECT_EQ(in->getBuffered(), 0u);
    EXPECT_EQ(in->read(), -1);
    EXPECT_EQ(in->getBuffered(), 0u);
}

TEST(BufferedInput, HTTPStreamReportsTheNextPipelinedHeadAsBuffered) {
    const std::string first = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string second = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
    /* Both heads come in one piece, as from one write of the client. */
    CSRef<CSHTTPInputStream> http(CSHTTPInputStream::newStream(
        CSBufferedInputStream::newStream(new MemoryInputStream(first + second))));
    EXPECT_EQ(http->getBuffered(), 0u);
    http->readHead(false);
    EXPECT_STREQ(http->getRequestURI()->getCString(), "/a");
    // After the first head, the second head's bytes sit in the buffer and getBuffered reports
    // exactly their size.
    EXPECT_EQ(http->getBuffered(), second.size());
    http->readHead(false);
    EXPECT_STREQ(http->getRequestURI()->getCString(), "/b");
    EXPECT_EQ(http->getBuffered(), 0u);
}

// One case of buffered writes and the writes the sink should see.
struct WriteCase {
    const char *name;
    std::vector<uint32_t> writes;      /* sizes written to the buffered stream */
    std::vector<uint32_t> beforeFlush; /* writes the underlying stream saw before flush() */
    std::vector<uint32_t> afterFlush;  /* and after it */
};

class BufferedOutputTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(BufferedOutputTest, HandsOnLargeWritesAndKeepsOrder) {
    auto *sink = new MemoryOutputStream();
    // The extra reference keeps the sink alive for the checks after the buffered stream, which
    // holds the other one, goes away.
    sink->retain();
    CSRef<MemoryOutputStream> keep(sink);
    CSRef<CSBufferedOutputStream> out(CSBufferedOutputStream::newStream(sink));
    std::string expected;
    char next = 0;
    for (uint32_t size : GetParam().writes) {
        std::string piece;
        for (uint32_t i = 0; i < size; i++)
            piece += next++;
        expected += piece;
        out->write(piece.data(), size);
    }
    EXPECT_THAT(sink->myWrites, ElementsAreArray(GetParam().beforeFlush));
    out->flush();
    EXPECT_THAT(sink->myWrites, ElementsAreArray(GetParam().afterFlush));
    EXPECT_EQ(sink->myData, expected);
    // flush() on the buffered stream writes its bytes but does not flush the sink.
    EXPECT_EQ(sink->myFlushes, 0); /* the underlying stream is not flushed */
}

INSTANTIATE_TEST_SUITE_P(
    Writes, BufferedOutputTest,
    ::testing::Values(WriteCase{"FillsThenFlushesFullBuffer", {10000, 30000}, {32768}, {32768, 7232}},
                      WriteCase{
                          "BypassesWhenBufferIsHalfFull", {20000, 20000}, {20000, 20000}, {20000, 20000}},
                      WriteCase{"SmallWritesStayBuffered", {100, 200, 300}, {}, {600}},
                      WriteCase{"LargeWriteToEmptyBufferIsCopied", {40000}, {32768}, {32768, 7232}},
                      WriteCase{"CopiesUpToTheBypassSize", {16383, 16384, 16384}, {32767}, {32767, 16384}},
                      WriteCase{"NothingWritten", {}, {}, {}}),
    [](const ::testing::TestParamInfo<WriteCase> &info) { return info.param.name; });

TEST(BufferedOutput, SingleBytesFlushWhenTheBufferIsFull) {
    auto *sink = new MemoryOutputStream();
    sink->retain();
    CSRef<MemoryOutputStream> keep(sink);
    CSRef<CSBufferedOutputStream> out(CSBufferedOutputStream::newStream(sink));
    // BUFFER_SIZE + 1 single bytes: the buffer is written once when full, and the last byte waits
    // for flush.
    for (uint32_t i = 0; i <= CSBufferedOutputStream::BUFFER_SIZE; i++)
        out->write((int)(i & 0x7f));
    EXPECT_THAT(sink->myWrites, ElementsAre(CSBufferedOutputStream::BUFFER_SIZE));
    out->flush();
    EXPECT_THAT(sink->myWrites, ElementsAre(CSBufferedOutputStream::BUFFER_SIZE, 1u));
}

TEST(BufferedOutput, CloseDropsUnflushedBytes) {
    auto *sink = new MemoryOutputStream();
    sink->retain();
    CSRef<MemoryOutputStream> keep(sink);
    CSRef<CSBufferedOutputStream> out(CSBufferedOutputStream::newStream(sink));
    out->print("pending");
    // close drops the bytes still buffered, so the later flush writes nothing and the sink stays
    // empty while closed.
    out->close();
    out->flush();
    EXPECT_TRUE(sink->myClosed);
    EXPECT_EQ(sink->myData, "");
}

TEST(OutputStream, PrintsTextAndNumbers) {
    auto *sink = new MemoryOutputStream();
    CSRef<MemoryOutputStream> out(sink);
    CSRef<CSString> text(CSString::newString("str"));
    out->print("a|");
    // The extremes of unsigned 64-bit and signed 32-bit print in full decimal.
    out->print((uint64_t)UINT64_MAX);
    out->print("|");
    out->print((int32_t)INT32_MIN);
    out->print("|");
    out->print(text.get());
    EXPECT_EQ(sink->myData, "a|18446744073709551615|-2147483648|str");
    EXPECT_STREQ(out->getEOL(), "\n");
    // Printing a CSString leaves its retain count at 1.
    EXPECT_EQ(text->getRetainCount(), 1u);
}

TEST(SocketStreams, ResetIsRefused) {
    // The socket is never connected; only reset and the references are checked.
    CSRef<CSSocket> socket(CSSocket::newSocket());
    CSRef<CSBufferedInputStream> in(
        CSBufferedInputStream::newStream(CSSocketInputStream::newStream(socket.get())));
    // failureOf catches the thrown error and gives its code and message.
    Failure failure = failureOf([&] { in->reset(); });
    EXPECT_EQ(failure.code, CS_ERR_NOT_SUPPORTED);
    EXPECT_EQ(failure.message, "CSSocketInputStream::reset() not supported");

    CSRef<CSSocketOutputStream> out(CSSocketOutputStream::newStream(socket.get()));
    failure = failureOf([&] { out->reset(); });
    EXPECT_EQ(failure.code, CS_ERR_NOT_SUPPORTED);
    EXPECT_EQ(failure.message, "CSSocketOutputStream::reset() not supported");
    /* Both streams hold the socket beside the caller's own reference. */
    EXPECT_EQ(socket->getRetainCount(), 3u);
    EXPECT_EQ(out->getSocket(), socket.get());
}

TEST(Pipe, CopiesEverythingThenClosesAndReleasesBoth) {
    // Bytes follow i * 7, so a shifted or repeated piece would not compare equal.
    std::string bytes(200000, 0);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (char)(i * 7);
    auto *source = new MemoryInputStream(bytes, 5000);
    auto *sink = new MemoryOutputStream();
    source->retain();
    sink->retain();
    CSRef<MemoryInputStream> keepIn(source);
    CSRef<MemoryOutputStream> keepOut(sink);
    // pipe copies in the source's 5000-byte pieces, then closes both streams and releases one
    // reference to each.
    CSStream::pipe(sink, source);
    EXPECT_EQ(sink->myData, bytes);
    EXPECT_TRUE(source->myClosed);
    EXPECT_TRUE(sink->myClosed);
    EXPECT_EQ(source->getRetainCount(), 1u);
    EXPECT_EQ(sink->getRetainCount(), 1u);
}

TEST(Pipe, ReleasesBothWhenTheSourceFails) {
    auto *source = new MemoryInputStream(std::string(1000, 'x'), 100);
    // The source fails after 300 bytes; those 300 still reach the sink, and both streams are
    // released even though pipe throws.
    source->failAfter(300);
    auto *sink = new MemoryOutputStream();
    source->retain();
    sink->retain();
    CSRef<MemoryInputStream> keepIn(source);
    CSRef<MemoryOutputStream> keepOut(sink);
    Failure failure = failureOf([&] { CSStream::pipe(sink, source); });
    EXPECT_EQ(failure.code, CS_ERR_GENERIC);
    EXPECT_EQ(sink->myData.size(), 300u);
    EXPECT_EQ(source->getRetainCount(), 1u);
    EXPECT_EQ(sink->getRetainCount(), 1u);
}

class FileStreams : public TempDirectory {
protected:
    // The file is opened here, and its only reference goes to the stream it is passed to.
    CSFile *openFile(const std::string &relative, int32_t mode) {
        CSFile *file = CSFile::newFile(CSPath::newPath(at(relative).c_str()));
        file->open(mode);
        return file;
    }
};

TEST_F(FileStreams, HighBytesReadAsPositiveValues) {
    std::string bytes;
    for (int b = 128; b <= 255; b++)
        bytes += (char)b;
    writeFile("high.bin", bytes);
    CSRef<CSFileInputStream> in(CSFileInputStream::newStream(openFile("high.bin", CSFile::READONLY)));
    // Bytes 128..255 come out as 128..255 from both peek and read, never as negative values.
    for (int b = 128; b <= 255; b++) {
        ASSERT_EQ(in->peek(), b);
        ASSERT_EQ(in->read(), b);
    }
    EXPECT_EQ(in->peek(), -1);
    EXPECT_EQ(in->read(), -1);
    // Reset rewinds the file, so one block read returns all 128 bytes again.
    in->reset();
    char buffer[200];
    EXPECT_EQ(in->read(buffer, sizeof(buffer)), 128u);
    EXPECT_EQ(std::string(buffer, 128), bytes);
    EXPECT_EQ(in->read(buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(std::string(in->identify()), at("high.bin"));
}

TEST_F(FileStreams, WritesAtTheRunningPosition) {
    {
        CSRef<CSFileOutputStream> out(
            CSFileOutputStream::newStream(openFile("out.txt", CSFile::CREATE | CSFile::TRUNCATE)));
        out->print("line one");
        out->print(out->getEOL());
        // The single-byte write takes an int; the byte '\xe9' must reach the file as the one byte
        // 0xE9.
        out->write('\xe9');
        out->write("\n2", 2);
        out->flush();
        out->close();
    }
    EXPECT_EQ(readFile("out.txt"), "line one\n\xe9\n2");

    CSRef<CSBufferedInputStream> in(CSBufferedInputStream::newStream(
        CSFileInputStream::newStream(openFile("out.txt", CSFile::READONLY))));
    EXPECT_EQ(linesOf(in.get()), (std::vector<std::string>{"line one", "\xe9", "2"}));
}

TEST_F(FileStreams, ResetRewritesFromTheStart) {
    // CREATE without TRUNCATE: after reset, "XY" writes over the first two bytes and "cdef" stays.
    CSRef<CSFileOutputStream> out(CSFileOutputStream::newStream(openFile("r.txt", CSFile::CREATE)));
    out->print("abcdef");
    out->reset();
    out->print("XY");
    out->close();
    EXPECT_EQ(readFile("r.txt"), "XYcdef");
}

} // namespace
