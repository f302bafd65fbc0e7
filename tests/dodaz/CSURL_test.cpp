/*
 * Checks that CSURL::parseURL reports the pieces of a URL through virtual callbacks in a fixed
 * order: protocol, user, password, host, port, path, then one parameter call per query item.
 * RecordingURL turns each callback into one text line in calls. The parameterized suite compares
 * that list, whole and in order, with the expected list for each URL. A last test checks that an
 * exception thrown inside a callback ends the parse and reaches the caller.
 */
#include "CSURL.h"
#include "TestContext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/* Records every callback as one text, in call order. */
class RecordingURL : public CSURL {
public:
    // Compared as a whole vector, so a missing, extra or reordered callback fails the case.
    std::vector<std::string> calls;

protected:
    // A query item without "=" arrives with a null value and is written as " (null)". This keeps
    // "y" apart from "y=", which would show an empty value.
    void parameter(const char *name, const char *value) override {
        calls.push_back(std::string("param ") + name + (value ? std::string("=") + value : " (null)"));
    }
    void setProtocol(const char *text) override { calls.push_back(std::string("protocol ") + text); }
    void setUser(const char *text) override { calls.push_back(std::string("user ") + text); }
    void setPassword(const char *text) override { calls.push_back(std::string("password ") + text); }
    void setHost(const char *text) override { calls.push_back(std::string("host ") + text); }
    void setPort(const char *text) override { calls.push_back(std::string("port ") + text); }
    void setPath(const char *text) override { calls.push_back(std::string("path ") + text); }
};

struct URLCase {
    const char *url;
    std::vector<std::string> calls;
};

// gtest calls this to name a failing parameter, so the report shows the URL rather than the bytes
// of the struct.
void PrintTo(const URLCase &c, std::ostream *os) {
    *os << '"' << c.url << '"';
}

class CSURLTest : public ::testing::TestWithParam<URLCase> {};

TEST_P(CSURLTest, CallsInOrder) {
    RecordingURL parser;
    parser.parseURL(GetParam().url);
    EXPECT_EQ(parser.calls, GetParam().calls) << GetParam().url;
}

// Per these cases, the path is always reported, even when empty. Query items are split at "&" and
// then at the first "=". No percent or "+" decoding is done, and "#" has no special meaning. A
// trailing "&" adds nothing, but "&&" adds an item with an empty name.
INSTANTIATE_TEST_SUITE_P(
    Cases, CSURLTest,
    ::testing::Values(URLCase{"bvp://u:p@h:99/a/b?x=1&y",
                              {"protocol bvp", "user u", "password p", "host h", "port 99", "path /a/b",
                               "param x=1", "param y (null)"}},
                      URLCase{"/a?b=c", {"path /a", "param b=c"}},
                      URLCase{"/repo1/17/dir/file.txt", {"path /repo1/17/dir/file.txt"}},
                      URLCase{"/f?name=a%20b+c&q=%3D", {"path /f", "param name=a%20b+c", "param q=%3D"}},
                      URLCase{"/p?a=1&&b", {"path /p", "param a=1", "param  (null)", "param b (null)"}},
                      URLCase{"/p?a=1&", {"path /p", "param a=1"}}, URLCase{"/p?", {"path /p"}},
                      URLCase{"/p?a=b=c&=v", {"path /p", "param a=b=c", "param =v"}},
                      URLCase{"/p#frag?x", {"path /p#frag", "param x (null)"}}, URLCase{"", {"path "}},
                      URLCase{"http://h", {"protocol http", "host h", "path "}},
                      URLCase{"http:///x", {"protocol http", "host ", "path /x"}},
                      URLCase{"http://h:8080", {"protocol http", "host h", "port 8080", "path "}},
                      URLCase{"http://h:80/a@b", {"protocol http", "host h", "port 80", "path /a@b"}},
                      URLCase{"http://u@h/x", {"protocol http", "user u", "host h", "path /x"}},
                      /* Without a path the authority runs to the end: a "?" there belongs to it. */
                      URLCase{"http://u@h:7?q", {"protocol http", "user u", "host h", "port 7?q", "path "}},
                      URLCase{"http://u:@h/", {"protocol http", "user u", "password ", "host h", "path /"}},
                      URLCase{"http://h:1:2/p", {"protocol http", "host h", "port 1", "path /p"}},
                      /* A "://" in a query value or in the path is no scheme. */
                      URLCase{"/a?next=http://h/b", {"path /a", "param next=http://h/b"}},
                      URLCase{"/a/x://b", {"path /a/x://b"}}, URLCase{"?x=a://b", {"path ", "param x=a://b"}},
                      URLCase{"://h/p", {"protocol ", "host h", "path /p"}}));

// setPath is the first callback for "/x?a=1" and records nothing here. The empty calls list
// therefore shows that the parameter callback for a=1 never ran after the throw.
TEST(CSURL, CallbackExceptionPassesThrough) {
    class FailingURL : public RecordingURL {
    protected:
        void setPath(const char *) override {
            CSException::throwException(CS_CONTEXT, CS_ERR_GENERIC, "stop");
        }
    } parser;
    try_(f) {
        parser.parseURL("/x?a=1");
        ADD_FAILURE() << "no exception";
    }
    catch_(f) {
        // CSException::current() gives the exception caught by this catch_ block, so its message
        // must be the one thrown in setPath.
        EXPECT_STREQ(CSException::current().getMessage(), "stop");
    }
    EXPECT_TRUE(parser.calls.empty());
}

} // namespace
