#include "TestContext.h"
#include "e2e/HttpClient.h"
#include "e2e/MerqServer.h"
#include "e2e/ServingHelpers.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <string>
#include <sys/utsname.h>

using ::testing::HasSubstr;
using namespace serving;

namespace {

class ServingTest : public MerqServer {
protected:
    /* Starts a server that knows space 17. */
    void startWithSpace() {
        writeFile(dataDir() + "/space-db", spaceDatabase({17}));
        ASSERT_TRUE(start());
    }
};

/* What curl printed (standard output and error together). */
std::string runCurl(const std::string &arguments) {
    std::string output;
    FILE *pipe = popen(("curl -sS -v " + arguments + " 2>&1").c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    pclose(pipe);
    return output;
}

TEST_F(ServingTest, PingIsAnsweredWithTheStatusDocumentInAnyLetterCase) {
    ASSERT_TRUE(start());
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    HttpClient client(port());
    ASSERT_TRUE(client.connect());
    for (const char *uri : {"/ping.xml", "/PING.XML", "/Ping.Xml?x=1"}) {
        HttpReply reply;
        ASSERT_TRUE(client.request(get(uri), &reply)) << uri << ": " << client.error();
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(reply.body, pingDocument());
        EXPECT_EQ(reply.header("Server"), std::string("MERQ/1.0.044 (") + names.sysname + ")");
        EXPECT_EQ(reply.header("Content-Type"), "text/html");
        EXPECT_EQ(reply.header("Connection"), "Keep-Alive");
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(pingDocument().size()));
    }
}

TEST_F(ServingTest, RefusedRequestsGetTheirErrorDocumentAndTheConnectionCloses) {
    startWithSpace();
    const std::string longPath(151, 'x');
    const struct {
        std::string request;
        int status;
        int errorCode;
        std::string message;
    } cases[] = {
        {get("/other"), 403, -25012, "Invalid URL: other"},
        {"get /ping.xml HTTP/1.1\r\n\r\n", 405, -14006, "Unknown HTTP method: get"},
        {"DELETE /ping.xml HTTP/1.1\r\n\r\n", 405, -14006, "Unknown HTTP method: DELETE"},
        {get(PREFIX + "17/a/../b"), 403, -25012, "Illegal path: 17/a/../b"},
        {get("/" + longPath), 403, -25012, "Requested file path too long (151 characters > 150)"},
        {get("/" + longPath.substr(1)), 403, -25012, "Invalid URL: " + longPath.substr(1)},
        {get(PREFIX + "18/x"), 404, -25010, "Space 18 does not exist"},
        {get(PREFIX + "abc/x"), 403, -25011, "No space specified in URL: abc/x"},
        {get(PREFIX), 403, -25011, "No space specified in URL"},
        {get(PREFIX + "017/x"), 403, -25011, "No space specified in URL: 017/x"},
        {get(PREFIX + "17abc/x"), 403, -25011, "No space specified in URL: 17abc/x"},
        {get(PREFIX + "17-TO_DELETE/x"), 403, -25011, "No space specified in URL: 17-TO_DELETE/x"},
        {get(PREFIX + "+17/x"), 403, -25011, "No space specified in URL: +17/x"},
        {get(PREFIX + "4294967313/x"), 403, -25011, "No space specified in URL: 4294967313/x"},
        {get(PREFIX + "17", "P1RID: 5\r\n"), 503, -25018, "Space 17 disabled, client side recovery required"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        HttpClient client(port());
        ASSERT_TRUE(client.connect());
        HttpReply reply;
        ASSERT_TRUE(client.request(c.request, &reply)) << client.error();
        expectErrorReply(reply, c.status, c.errorCode, c.message);
        EXPECT_TRUE(client.waitClosedByPeer());
    }
}

TEST_F(ServingTest, StatusFlagsOfErrorDocuments) {
    startWithSpace();
    HttpClient client(port());
    HttpReply reply;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.request(get(PREFIX + "18/x"), &reply));
    EXPECT_EQ(element(reply.body, "status"), "4");
    EXPECT_EQ(element(reply.body, "httpstatus"), "404 Not Found");

    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.request(get(PREFIX + "17/x", "P1RID: 2\r\n"), &reply));
    EXPECT_EQ(element(reply.body, "status"), "512");
    EXPECT_EQ(element(reply.body, "httpstatus"), "503 Service Unavailable");
    EXPECT_THAT(reply.body, HasSubstr("</exception><restoreid>"));
    EXPECT_NE(element(reply.body, "lastlog"), "<none>");
    EXPECT_NE(element(reply.body, "logoffset"), "<none>");
}

TEST_F(ServingTest, TheRestoreIdentifierComesFromTheQueryBeforeTheHeader) {
    startWithSpace();
    HttpClient client(port());
    ASSERT_TRUE(client.connect());
    HttpReply reply;
    /* Identifier 1 is the server's: the request passes the space check and finds no file. */
    ASSERT_TRUE(client.request(get(PREFIX + "17/none?P1RID=1", "P1RID: 5\r\n"), &reply));
    EXPECT_EQ(reply.status, 404);
    EXPECT_THAT(reply.body, HasSubstr("File not found: 17/none"));

    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.request(get(PREFIX + "17/none?p1rid=5", "P1RID: 1\r\n"), &reply));
    EXPECT_EQ(reply.status, 503);
}

TEST_F(ServingTest, RequestsOnOneConnectionAreAnsweredInTurn) {
    ASSERT_TRUE(start());
    HttpClient client(port());
    ASSERT_TRUE(client.connect());
    /* Sent together: the second head waits in the buffer while the first is answered. A body of
     * a GET is read and dropped, not taken for the next request. */
    const std::string body = "GET /other HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(client.send(get("/ping.xml", "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                            body + get("/PING.xml")));
    for (int i = 0; i < 2; i++) {
        HttpReply reply;
        ASSERT_TRUE(client.readReply(&reply)) << i << ": " << client.error();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, pingDocument());
    }
    HttpReply third;
    ASSERT_TRUE(client.request(get("/ping.xml", "Connection: close\r\n"), &third));
    EXPECT_EQ(third.body, pingDocument());
}

TEST_F(ServingTest, AnExpectedContinueComesBeforeTheBodyIsRead) {
    ASSERT_TRUE(start());
    HttpClient client(port());
    ASSERT_TRUE(client.connect());
    const std::string body = "nonsense";
    HttpReply reply;
    ASSERT_TRUE(client.request("POST /ping.xml HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n",
                               &reply))
        << client.error();
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 100 Continue");
    /* The final reply follows the body; no second interim reply comes. */
    ASSERT_TRUE(client.request(body, &reply)) << client.error();
    EXPECT_NE(reply.status, 100);
    EXPECT_GE(reply.status, 200);

    /* A GET's body is not used, but a client that waits for the interim reply is not kept waiting. */
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.request(get("/ping.xml", "Expect: 100-continue\r\nContent-Length: 3\r\n"), &reply));
    EXPECT_EQ(reply.status, 100);
    ASSERT_TRUE(client.request("abc", &reply)) << client.error();
    EXPECT_EQ(reply.body, pingDocument());
}

TEST_F(ServingTest, AnIdleConnectionTimesOutWithAnErrorReply) {
    addConfigLine("connection-timeout = 300");
    ASSERT_TRUE(start());
    HttpClient client(port());
    ASSERT_TRUE(client.connect());
    HttpReply reply;
    ASSERT_TRUE(client.request(get("/ping.xml"), &reply));
    /* The connection waits idle for its next request: its wait runs out all the same. */
    ASSERT_TRUE(client.readReply(&reply)) << client.error();
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(element(reply.body, "errorcode"), "-14020");
    EXPECT_THAT(reply.body, HasSubstr("Receive timeout: 300 ms, on: 127.0.0.1"));
    EXPECT_TRUE(client.waitClosedByPeer());
}

TEST_F(ServingTest, CurlReusesTheConnection) {
    ASSERT_TRUE(start());
    std::string base = "http://127.0.0.1:" + std::to_string(port());
    std::string output = runCurl(base + "/ping.xml " + base + "/PING.XML");
    EXPECT_THAT(output, HasSubstr("Re-using existing connection"));
    size_t first = output.find(pingDocument());
    ASSERT_NE(first, std::string::npos) << output;
    EXPECT_NE(output.find(pingDocument(), first + 1), std::string::npos) << output;
}

} // namespace
