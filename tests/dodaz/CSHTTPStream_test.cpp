/*
 * Tests the HTTP input and output streams over in-memory byte streams, stacked as the server
 * stacks them: HTTP over a buffered stream over memory. The reader tests feed raw bytes, call
 * readHead() and then readBody(), and check the parsed start line, headers, flags and body. They
 * also cover the limits on line length, header count and body size, and how far into the source
 * the reader gets before refusing. Header-set tests use CSHTTPHeaders alone. Writer tests set
 * status, headers, range and body, call writeHead(), and compare the bytes that reach the memory
 * sink after a flush.
 */
#include "CSHTTPStream.h"
#include "TestContext.h"
#include "dodaz/MemoryStreams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using ::testing::ElementsAre;

namespace {

std::string textOf(const CSString *s) {
    // A null string shows as "<null>", which keeps absent values apart from empty ones.
    return s ? std::string(s->getCString(), s->length()) : std::string("<null>");
}

/* A reader over `bytes` as the server stacks it: HTTP on buffered on the source. */
struct Reader {
    explicit Reader(const std::string &bytes, uint32_t chunk = UINT32_MAX)
        : source(new MemoryInputStream(bytes, chunk)) {
        // The extra retain gives keep its own reference beside the one handed to the buffered
        // stream, so source stays usable for consumed() checks.
        source->retain();
        keep.reset(source);
        http.reset(CSHTTPInputStream::newStream(CSBufferedInputStream::newStream(source)));
    }
    MemoryInputStream *source;
    CSRef<MemoryInputStream> keep;
    CSRef<CSHTTPInputStream> http;
};

std::string bodyOf(CSHTTPInputStream *http) {
    // A null body pointer counts as empty.
    return std::string(http->getBodyData() ? http->getBodyData() : "", http->getBodyLength());
}

TEST(HTTPReader, ReadsARequestLineAndKeepAlive) {
    Reader r("GET /space/1/a.txt?SeekPos=5 HTTP/1.1\r\nConnection: keep-alive\r\nHost: h:80\r\n\r\n");
    r.http->readHead(false);
    EXPECT_EQ(textOf(r.http->getMethod()), "GET");
    EXPECT_EQ(textOf(r.http->getRequestURI()), "/space/1/a.txt?SeekPos=5");
    EXPECT_EQ(textOf(r.http->getHTTPVersion()), "HTTP/1.1");
    // For a request, the status stays 0 and the reason null.
    EXPECT_EQ(r.http->getStatus(), 0);
    EXPECT_EQ(r.http->getReason(), nullptr);
    EXPECT_TRUE(r.http->isKeepAlive());
    // Header lookup ignores case: "host" finds "Host".
    EXPECT_STREQ(r.http->getHeaderText("host"), "h:80");
    EXPECT_EQ(r.http->getHeaderCount(), 2u);
}

TEST(HTTPReader, ReadsAStatusLine) {
    Reader r("HTTP/1.1 404 Not Found\r\n\r\n");
    r.http->readHead(false);
    EXPECT_EQ(textOf(r.http->getHTTPVersion()), "HTTP/1.1");
    EXPECT_EQ(r.http->getStatus(), 404);
    EXPECT_EQ(textOf(r.http->getReason()), "Not Found");
    // A status line fills no method or URI.
    EXPECT_EQ(r.http->getMethod(), nullptr);
    EXPECT_EQ(r.http->getRequestURI(), nullptr);
}

struct StartLineCase {
    const char *name;
    const char *line;
    const char *method, *uri, *version;
};

class StartLines : public ::testing::TestWithParam<StartLineCase> {};

TEST_P(StartLines, SplitAtSpacesOnly) {
    // Start lines are split at spaces only. Leading spaces and runs of spaces are skipped, words
    // after the third are dropped, and missing parts read as empty strings. A tab stays in its
    // token, so "GET\t/x HTTP/1.1" gives method "GET\t/x" and URI "HTTP/1.1".
    Reader r(std::string(GetParam().line) + "\r\n\r\n");
    r.http->readHead(false);
    EXPECT_EQ(textOf(r.http->getMethod()), GetParam().method);
    EXPECT_EQ(textOf(r.http->getRequestURI()), GetParam().uri);
    EXPECT_EQ(textOf(r.http->getHTTPVersion()), GetParam().version);
}

INSTANTIATE_TEST_SUITE_P(Requests, StartLines,
                         ::testing::Values(StartLineCase{"Plain", "PUT /x HTTP/1.0", "PUT", "/x", "HTTP/1.0"},
                                           StartLineCase{"NoVersion", "GET /", "GET", "/", ""},
                                           StartLineCase{"MethodOnly", "GET", "GET", "", ""},
                                           StartLineCase{"ExtraSpacesAndWords", "  GET   /x   HTTP/1.1  more",
                                                         "GET", "/x", "HTTP/1.1"},
                                           StartLineCase{"TabIsPartOfAToken", "GET\t/x HTTP/1.1", "GET\t/x",
                                                         "HTTP/1.1", ""}),
                         [](const ::testing::TestParamInfo<StartLineCase> &info) { return info.param.name; });

struct HeaderCase {
    const char *name;
    const char *line;
    const char *headerName, *value;
};

class HeaderLines : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderLines, AreSplitAtTheFirstColonAndTrimmed) {
    // Name and value are split at the first colon and trimmed of outer spaces; a line without a
    // colon is all name, with an empty value.
    Reader r("GET / HTTP/1.1\r\n" + std::string(GetParam().line) + "\r\n\r\n");
    r.http->readHead(false);
    ASSERT_EQ(r.http->getHeaderCount(), 1u);
    EXPECT_EQ(textOf(r.http->getHeader(0)->getName()), GetParam().headerName);
    EXPECT_EQ(textOf(r.http->getHeader(0)->getValue()), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Headers, HeaderLines,
                         ::testing::Values(HeaderCase{"SpacesAroundNameAndValue", "  Name  :   value  ",
                                                      "Name", "value"},
                                           HeaderCase{"EmptyValue", "Empty:", "Empty", ""},
                                           HeaderCase{"NoColon", "NoColon", "NoColon", ""},
                                           HeaderCase{"ColonInValue", "Host: a:80", "Host", "a:80"},
                                           HeaderCase{"InnerSpacesKept", "X: a  b", "X", "a  b"}),
                         [](const ::testing::TestParamInfo<HeaderCase> &info) { return info.param.name; });

struct FlagCase {
    const char *name;
    const char *headers;
    bool keepAlive, expectContinue, unknownExpectation;
};

class RequestFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(RequestFlags, FollowTheHeadersIgnoringCase) {
    // Each headers string ends in CRLF, so the one added here is the blank line that ends the
    // head.
    Reader r("POST / HTTP/1.1\r\n" + std::string(GetParam().headers) + "\r\n");
    r.http->readHead(false);
    EXPECT_EQ(r.http->isKeepAlive(), GetParam().keepAlive);
    EXPECT_EQ(r.http->isExpectContinue(), GetParam().expectContinue);
    EXPECT_EQ(r.http->hasUnknownExpectation(), GetParam().unknownExpectation);
}

// Keep-alive needs a Connection value equal to keep-alive in any case, so a list holding it does
// not count. Expect: 100-continue in any case sets expectContinue, and any other value, empty
// included, counts as unknown.
INSTANTIATE_TEST_SUITE_P(
    Flags, RequestFlags,
    ::testing::Values(FlagCase{"None", "", false, false, false},
                      FlagCase{"KeepAliveUpper", "CONNECTION: KEEP-ALIVE\r\n", true, false, false},
                      FlagCase{"ConnectionClose", "Connection: close\r\n", false, false, false},
                      FlagCase{"KeepAliveInAList", "Connection: keep-alive, Upgrade\r\n", false, false,
                               false},
                      FlagCase{"ExpectContinue", "Expect: 100-Continue\r\n", false, true, false},
                      FlagCase{"OtherExpectation", "expect: something\r\n", false, false, true},
                      FlagCase{"EmptyExpectation", "Expect:\r\n", false, false, true}),
    [](const ::testing::TestParamInfo<FlagCase> &info) { return info.param.name; });

TEST(HTTPReader, NextHeadForgetsThePreviousOne) {
    Reader r("GET /1 HTTP/1.1\r\nConnection: Keep-Alive\r\nExpect: x\r\n\r\n"
             "POST /2 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
             "GET /3 HTTP/1.1\r\n\r\n");
    r.http->readHead(false);
    EXPECT_TRUE(r.http->isKeepAlive());
    // Reading the next head clears the previous headers and flags. The body of /2 must be read
    // before the head of /3, and once the input ends a further readHead leaves method and version
    // null.
    r.http->readHead(false);
    EXPECT_EQ(textOf(r.http->getRequestURI()), "/2");
    EXPECT_FALSE(r.http->isKeepAlive());
    EXPECT_FALSE(r.http->hasUnknownExpectation());
    EXPECT_EQ(r.http->getHeaderText("Connection"), nullptr);
    r.http->readBody();
    EXPECT_EQ(bodyOf(r.http.get()), "hello");
    r.http->readHead(false);
    EXPECT_EQ(textOf(r.http->getRequestURI()), "/3");
    // The body length from /2 is reset by the head of /3.
    EXPECT_EQ(r.http->getBodyLength(), 0u);
    r.http->readHead(false);
    EXPECT_EQ(r.http->getMethod(), nullptr);
    EXPECT_EQ(r.http->getHTTPVersion(), nullptr);
}

TEST(HTTPReader, EndBeforeAnyLineLeavesTheHeadEmpty) {
    Reader r("");
    // Empty input is not an error: the head simply stays empty.
    r.http->readHead(false);
    EXPECT_EQ(r.http->getMethod(), nullptr);
    EXPECT_EQ(r.http->getHTTPVersion(), nullptr);
    EXPECT_EQ(r.http->getHeaderCount(), 0u);
}

struct BadHeadCase {
    const char *name;
    std::string head;
};

class BadHeads : public ::testing::TestWithParam<BadHeadCase> {};

TEST_P(BadHeads, AreRefused) {
    // Every case ends its head with a blank line, so the refusal comes from the content, not from
    // missing input.
    Reader r(GetParam().head + "\r\n");
    Failure failure = failureOf([&] { r.http->readHead(false); });
    EXPECT_EQ(failure.code, CS_ERR_BAD_HTTP_HEADER);
    EXPECT_EQ(failure.message, "Bad HTTP header");
}

const std::string kRequest = "PUT /x HTTP/1.1\r\n";

INSTANTIATE_TEST_SUITE_P(
    Heads, BadHeads,
    ::testing::Values(BadHeadCase{"BlankValue", kRequest + "Name:   \r\n"},
                      BadHeadCase{"BlankName", kRequest + "   : value\r\n"},
                      BadHeadCase{"NoName", kRequest + ":value\r\n"},
                      BadHeadCase{"LineOfSpaces", kRequest + "   \r\n"},
                      BadHeadCase{"NulInHeader", kRequest + std::string("X-A: a\0b\r\n", 10)},
                      BadHeadCase{"NulInRequestLine", std::string("GET /a\0/../b HTTP/1.1\r\n", 23)},
                      BadHeadCase{"LengthNotANumber", kRequest + "Content-Length: 12a\r\n"},
                      BadHeadCase{"LengthNegative", kRequest + "Content-Length: -1\r\n"},
                      BadHeadCase{"LengthEmpty", kRequest + "Content-Length:\r\n"},
                      BadHeadCase{"LengthList", kRequest + "Content-Length: 5, 5\r\n"},
                      BadHeadCase{"LengthOverflow", kRequest + "Content-Length: 18446744073709551616\r\n"},
                      BadHeadCase{"LengthsDiffer", kRequest + "Content-Length: 5\r\ncontent-length: 6\r\n"},
                      BadHeadCase{"RequestLineTooLong",
                                  "GET /" + std::string(CSHTTPInputStream::MAX_LINE - 4, 'a') + "\r\n"},
                      BadHeadCase{"HeaderLineTooLong",
                                  kRequest + "X: " + std::string(CSHTTPInputStream::MAX_LINE - 2, 'b') +
                                      "\r\n"}),
    [](const ::testing::TestParamInfo<BadHeadCase> &info) { return info.param.name; });

std::string headerLines(uint32_t count) {
    // Makes count header lines with distinct names X-0, X-1 and so on.
    std::string lines;
    for (uint32_t i = 0; i < count; i++)
        lines += "X-" + std::to_string(i) + ": v\r\n";
    return lines;
}

TEST(HTTPReaderLimits, LongestLineAndMostHeadersAreAccepted) {
    // "GET " plus this URI is 4 + 1 + MAX_LINE - 5 = MAX_LINE characters, exactly the longest line
    // accepted.
    std::string uri = "/" + std::string(CSHTTPInputStream::MAX_LINE - 5, 'a');
    Reader r("GET " + uri + "\r\n" + headerLines(CSHTTPInputStream::MAX_HEADER_LINES) + "\r\n");
    r.http->readHead(false);
    EXPECT_EQ(r.http->getRequestURI()->length(), uri.size());
    EXPECT_EQ(r.http->getHeaderCount(), CSHTTPInputStream::MAX_HEADER_LINES);
}

TEST(HTTPReaderLimits, OneHeaderTooManyIsRefused) {
    Reader r(kRequest + headerLines(CSHTTPInputStream::MAX_HEADER_LINES + 1) + "\r\n");
    EXPECT_EQ(failureOf([&] { r.http->readHead(false); }).code, CS_ERR_BAD_HTTP_HEADER);
}

TEST(HTTPReaderLimits, AnEndlessLineIsNotReadToItsEnd) {
    // A 50 MiB line without an end is refused once it passes MAX_LINE, and the source must have
    // given up no more than the request line, MAX_LINE and one buffer's worth.
    Reader r(kRequest + "X: " + std::string(50 << 20, 'z'));
    EXPECT_EQ(failureOf([&] { r.http->readHead(false); }).code, CS_ERR_BAD_HTTP_HEADER);
    EXPECT_LE(r.source->consumed(),
              kRequest.size() + CSHTTPInputStream::MAX_LINE + CSBufferedInputStream::BUFFER_SIZE);
}

TEST(HTTPReader, ContentLengthAndTransferEncodingAreReported) {
    // Repeated lengths that agree as numbers, 0012 and 12, are accepted and give 12, and
    // Transfer-Encoding is reported through hasTransferEncoding().
    Reader r(kRequest + "Content-Length: 0012\r\nContent-Length: 12\r\nTransfer-Encoding: chunked\r\n\r\n");
    r.http->readHead(false);
    uint64_t length = 0;
    EXPECT_TRUE(r.http->getContentLength(&length));
    EXPECT_EQ(length, 12u);
    EXPECT_TRUE(r.http->hasTransferEncoding());

    Reader plain(kRequest + "\r\n");
    plain.http->readHead(false);
    EXPECT_FALSE(plain.http->getContentLength(&length));
    EXPECT_FALSE(plain.http->hasTransferEncoding());
}

TEST(HTTPReader, LargeUploadLengthIsNotBoundedByTheHead) {
    // The head keeps a length far over MAX_BODY; the body limit is applied by readBody().
    Reader r(kRequest + "Content-Length: 10000000000\r\n\r\n");
    r.http->readHead(false);
    uint64_t length = 0;
    EXPECT_TRUE(r.http->getContentLength(&length));
    EXPECT_EQ(length, 10000000000u);
}

TEST(HTTPBody, IsReadByContentLengthFromPieces) {
    std::string body;
    // The bytes cycle through 0 to 250, NUL included, so the body must be copied by length and not
    // as text.
    for (int i = 0; i < 100000; i++)
        body += (char)(i % 251);
    // 777 is passed to the memory source as its chunk size, so the body arrives in pieces; reading
    // must stop after exactly 100000 bytes and leave "next" unread.
    Reader r("POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + body + "next", 777);
    r.http->readHead(false);
    r.http->readBody();
    EXPECT_EQ(bodyOf(r.http.get()), body);
    EXPECT_EQ(r.http->read(), 'n');
}

TEST(HTTPBody, ShortBodyIsIncomplete) {
    Reader r("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd");
    r.http->readHead(false);
    // Only four of the ten announced bytes arrive: readBody fails with CS_ERR_POST_INCOMPLETE, and
    // the bytes that did arrive stay in the body.
    Failure failure = failureOf([&] { r.http->readBody(); });
    EXPECT_EQ(failure.code, CS_ERR_POST_INCOMPLETE);
    EXPECT_EQ(failure.message, "POST data incomplete");
    EXPECT_EQ(bodyOf(r.http.get()), "abcd");
}

TEST(HTTPBody, WithoutLengthIsReadAsLines) {
    // With no Content-Length, the body is read line by line up to an empty line. CRLF and LF
    // endings both come out as "\n", and "rest" after the empty line stays in the stream.
    Reader r("POST / HTTP/1.1\r\n\r\na\r\nb\n\r\nrest");
    r.http->readHead(false);
    r.http->readBody();
    EXPECT_EQ(bodyOf(r.http.get()), "a\nb\n");
    EXPECT_EQ(r.http->read(), 'r');
}

TEST(HTTPBody, AnnouncedLengthOverTheLimitIsRefusedBeforeReading) {
    std::string head =
        "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(CSHTTPInputStream::MAX_BODY + 1) + "\r\n\r\n";
    Reader r(head + std::string(CSHTTPInputStream::MAX_BODY + 1, 'x'));
    r.http->readHead(false);
    // The announced length alone is enough to refuse: the body buffer gets no capacity, and the
    // source gives up at most the head and one buffer.
    EXPECT_EQ(failureOf([&] { r.http->readBody(); }).code, CS_ERR_BAD_HTTP_HEADER);
    EXPECT_EQ(r.http->getBodyBuffer()->capacity(), 0u);
    EXPECT_LE(r.source->consumed(), head.size() + CSBufferedInputStream::BUFFER_SIZE);
}

TEST(HTTPBody, LengthAtTheLimitIsRead) {
    std::string body(CSHTTPInputStream::MAX_BODY, 'y');
    Reader r("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    r.http->readHead(false);
    r.http->readBody();
    // A body of exactly MAX_BODY bytes is still accepted.
    EXPECT_EQ(r.http->getBodyLength(), CSHTTPInputStream::MAX_BODY);
}

TEST(HTTPBody, LinesOverTheLimitAreRefused) {
    std::string line(1000, 'l');
    std::string lines;
    // Lines of 1000 characters are added until the total passes MAX_BODY.
    while (lines.size() <= CSHTTPInputStream::MAX_BODY)
        lines += line + "\n";
    Reader r("POST / HTTP/1.1\r\n\r\n" + lines + "\n");
    r.http->readHead(false);
    EXPECT_EQ(failureOf([&] { r.http->readBody(); }).code, CS_ERR_BAD_HTTP_HEADER);

    Reader endless("POST / HTTP/1.1\r\n\r\n" + std::string(CSHTTPInputStream::MAX_BODY * 2, 'e'));
    endless.http->readHead(false);
    EXPECT_EQ(failureOf([&] { endless.http->readBody(); }).code, CS_ERR_BAD_HTTP_HEADER);
    // A body with no line end at all is refused too, after taking at most MAX_BODY and two buffers
    // from the source.
    EXPECT_LE(endless.source->consumed(),
              CSHTTPInputStream::MAX_BODY + 2 * CSBufferedInputStream::BUFFER_SIZE);
}

TEST(HTTPHeaders, LookUpRemoveAndOwnValues) {
    CSHTTPHeaders headers;
    headers.addHeader("X-Dup", "first");
    headers.addHeader("x-dup", "second");
    headers.addHeader("Other", (const char *)nullptr);
    headers.addHeader("Owned", CSString::newString("v"));
    // Names that differ only in case are both kept. Lookups ignore case and find the first match,
    // and a null value reads back as null. The returned value is retained for the caller: the
    // header set holds one reference and value the other, hence a count of 2.
    CSRef<CSString> value(headers.getHeaderValue("X-DUP"));
    ASSERT_TRUE(value);
    EXPECT_EQ(textOf(value.get()), "first");
    EXPECT_EQ(value->getRetainCount(), 2u);
    EXPECT_EQ(headers.getHeaderValue("Other"), nullptr);
    EXPECT_EQ(headers.getHeaderValue("Missing"), nullptr);
    EXPECT_STREQ(headers.getHeaderText("owned"), "v");

    // Removal drops every header matching the name in any case, taking 4 headers down to 2, and
    // drops the set's reference to "first" with them.
    headers.removeHeader(CSString::newString("X-dup"));
    EXPECT_EQ(headers.getHeaderCount(), 2u);
    EXPECT_EQ(headers.getHeaderText("X-Dup"), nullptr);
    EXPECT_EQ(value->getRetainCount(), 1u);
}

TEST(HTTPHeaders, RemovingKeepsTheFlags) {
    CSHTTPHeaders headers;
    headers.addHeader("Connection", "Keep-Alive");
    headers.removeHeader("Connection");
    // Flags set when a header is added outlive its removal; only clearHeaders() resets them.
    EXPECT_TRUE(headers.isKeepAlive());
    headers.clearHeaders();
    EXPECT_FALSE(headers.isKeepAlive());
}

/* A writer over memory, as the server stacks it, with the memory sink kept for inspection. */
struct Writer {
    Writer() : sink(new MemoryOutputStream()) {
        sink->retain();
        keep.reset(sink);
        http.reset(CSHTTPOutputStream::newStream(CSBufferedOutputStream::newStream(sink)));
    }
    std::string written() {
        // The head and body wait in the buffered layer until this flush sends them to the sink.
        http->flush();
        return sink->myData;
    }
    MemoryOutputStream *sink;
    CSRef<MemoryOutputStream> keep;
    CSRef<CSHTTPOutputStream> http;
};

TEST(HTTPWriter, NotFoundWithoutHeadersIsThreeLines) {
    Writer w;
    w.http->setStatus(404);
    w.http->writeHead(false);
    // Without a body, the head still carries Content-Length: 0.
    EXPECT_EQ(w.written(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

TEST(HTTPWriter, HeadersInOrderThenLengthThenBody) {
    Writer w;
    w.http->setStatus(201);
    w.http->addHeader("Server", "merq");
    w.http->addHeader("X-Null", (const char *)nullptr);
    w.http->appendBody("Put OK");
    w.http->writeHead(false);
    w.http->write(w.http->getBodyData(), w.http->getBodyLength());
    // Headers come out in the order they were added, a null value as empty, then Content-Length
    // from the 6-byte body. writeHead() writes only the head, so the body is written here by hand.
    EXPECT_EQ(w.written(),
              "HTTP/1.1 201 Created\r\nServer: merq\r\nX-Null: \r\nContent-Length: 6\r\n\r\nPut OK");
}

struct RangeCase {
    const char *name;
    int32_t status;
    uint64_t start, length, total;
    const char *rangeLine; /* null: none expected */
};

class RangeReplies : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeReplies, CarryTheRangeOnlyForOK) {
    Writer w;
    w.http->setStatus(GetParam().status);
    w.http->setContentLength(GetParam().length);
    // In these cases a Content-Range line appears only for status 200 with a nonzero length, as
    // bytes start-end/total with end = start + length - 1; for start 100 and length 50 that is
    // 100-149/1000.
    w.http->setRange(GetParam().start, GetParam().length, GetParam().total);
    w.http->writeHead(false);
    std::string expected = "HTTP/1.1 " + std::to_string(GetParam().status) + " " +
                           CSHTTPOutputStream::getReason(GetParam().status) +
                           "\r\nContent-Length: " + std::to_string(GetParam().length) + "\r\n";
    if (GetParam().rangeLine)
        expected += std::string(GetParam().rangeLine) + "\r\n";
    EXPECT_EQ(w.written(), expected + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, RangeReplies,
    ::testing::Values(RangeCase{"OK", 200, 100, 50, 1000, "Content-Range: bytes 100-149/1000"},
                      RangeCase{"Partial", 206, 100, 50, 1000, nullptr},
                      RangeCase{"NoRange", 200, 0, 0, 1000, nullptr},
                      RangeCase{"WholeFromZero", 200, 0, 1, 1, "Content-Range: bytes 0-0/1"}),
    [](const ::testing::TestParamInfo<RangeCase> &info) { return info.param.name; });

TEST(HTTPWriter, ReasonTable) {
    struct {
        int32_t status;
        const char *reason;
    } cases[] = {{100, "Continue"},
                 {200, "OK"},
                 {206, "Partial Content"},
                 {299, "Unknown Code"},
                 {306, "Unknown Code"},
                 {307, "Temporary Redirect"},
                 {408, "Request Time-out"},
                 {416, "Requested range not satisfiable"},
                 {417, "Expectation Failed"},
                 {418, "Unknown Code"},
                 {499, "Unknown Code"},
                 {500, "Internal Server Error"},
                 {505, "HTTP Version not supported"},
                 {-1, "Unknown Code"}};
    // Codes without an entry, whether inside a known hundred or negative, give "Unknown Code".
    for (const auto &c : cases)
        EXPECT_STREQ(CSHTTPOutputStream::getReason(c.status), c.reason) << c.status;
}

TEST(HTTPWriter, BodyAppendsSetTheContentLength) {
    Writer w;
    w.http->appendBody(42);
    w.http->appendBody("abc");
    EXPECT_EQ(std::string(w.http->getBodyData(), w.http->getBodyLength()), "42abc");
    EXPECT_EQ(w.http->getContentLength(), 5u);
    w.http->appendBody((int32_t)-7);
    w.http->appendBody((uint32_t)UINT32_MAX);
    w.http->appendBody((uint64_t)UINT64_MAX);
    w.http->appendBody("\0z", 2);
    // Numbers are appended as decimal text, and the content length follows the body: 5 bytes
    // first, then "-7" adds 2, UINT32_MAX adds 10, UINT64_MAX adds 20 and "\0z" adds 2, making 39
    // in all.
    EXPECT_EQ(std::string(w.http->getBodyData(), w.http->getBodyLength()),
              std::string("42abc-7429496729518446744073709551615\0z", 39));
    EXPECT_EQ(w.http->getContentLength(), 39u);
}

TEST(HTTPWriter, TakesOverABufferAndClears) {
    Writer w;
    w.http->setStatus(200);
    w.http->addHeader("A", "b");
    w.http->appendBody("old");
    w.http->setRange(1, 2, 3);
    CSStaticStringBuffer buffer;
    buffer.append("new body");
    // setBody takes over the buffer's text and leaves the buffer empty, and the content length
    // becomes its 8 bytes.
    w.http->setBody(&buffer);
    EXPECT_EQ(buffer.length(), 0u);
    EXPECT_EQ(std::string(w.http->getBodyData(), w.http->getBodyLength()), "new body");
    EXPECT_EQ(w.http->getContentLength(), 8u);

    // clear() resets headers, body, content length and range, but keeps the status.
    w.http->clear();
    EXPECT_EQ(w.http->getHeaderCount(), 0u);
    EXPECT_EQ(w.http->getBodyLength(), 0u);
    EXPECT_EQ(w.http->getContentLength(), 0u);
    EXPECT_EQ(w.http->getRangeLength(), 0u);
    EXPECT_EQ(w.http->getStatus(), 200);
}

TEST(HTTPWriter, HeadIsBufferedNotFlushed) {
    Writer w;
    w.http->setStatus(200);
    for (int i = 0; i < 20; i++)
        w.http->addHeader(("X-" + std::to_string(i)).c_str(), "value");
    w.http->writeHead(false);
    w.http->print("body");
    // The head with twenty headers and the body all fit in the buffered layer, so the sink sees
    // nothing before flush(). After it, the sink has one write and no flush call of its own.
    EXPECT_TRUE(w.sink->myWrites.empty());
    w.http->flush();
    EXPECT_EQ(w.sink->myWrites.size(), 1u);
    EXPECT_EQ(w.sink->myFlushes, 0);
    EXPECT_STREQ(w.http->getEOL(), "\r\n");
}

} // namespace
