#include "MCErrors.h"
#include "MCSpaceURL.h"
#include "TestContext.h"

#include <gtest/gtest.h>

#include <string>

namespace {

/* Parses `url`; the error code, 0 when it was accepted. */
int32_t parseCode(MCSpaceURL *url, const char *text) {
    int32_t code = 0;
    try_(a) {
        url->parse(text);
    }
    catch_(a) {
        code = CSException::current().getErrorCode();
    }
    return code;
}

TEST(MCSpaceURL, ReadsEveryPart) {
    MCSpaceURL url;
    ASSERT_EQ(parseCode(&url, "bvp://17:0123456789abcdef@files.example.org:4000/repo_1-x/"), 0);
    EXPECT_EQ(url.getSpaceID(), 17u);
    const uint8_t key[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(memcmp(url.getSpaceKey(), key, sizeof(key)), 0);
    EXPECT_STREQ(url.getHost(), "files.example.org");
    EXPECT_EQ(url.getPort(), 4000u);
    EXPECT_STREQ(url.getRepository(), "repo_1-x");

    char text[MCSpaceURL::TEXT_SIZE];
    url.format(text, sizeof(text));
    EXPECT_STREQ(text, "bvp://17:0123456789ABCDEF@files.example.org:4000/repo_1-x/");
}

TEST(MCSpaceURL, AcceptsTheUsualVariants) {
    const struct {
        const char *url;
        uint32_t port;
    } cases[] = {
        {"BVP://1:0000000000000000@127.0.0.1:37655/repo1/", 37655},
        {"bvp://1:0000000000000000@host/repo1", MCSpaceURL::DEFAULT_PORT},
        {"bvp://4294967295:FFFFFFFFFFFFFFFF@h:1/r", 1},
    };
    for (const auto &c : cases) {
        MCSpaceURL url;
        EXPECT_EQ(parseCode(&url, c.url), 0) << c.url;
        EXPECT_EQ(url.getPort(), c.port) << c.url;
    }
}

TEST(MCSpaceURL, RefusesBrokenURLsWithTheirReason) {
    const struct {
        const char *url;
        const char *reason;
    } cases[] = {
        {"http://1:0123456789ABCDEF@h:1/r/", "bvp://"},
        {"1:0123456789ABCDEF@h:1/r/", "bvp://"},
        {"bvp://0:0123456789ABCDEF@h:1/r/", "space number"},
        {"bvp://x:0123456789ABCDEF@h:1/r/", "space number"},
        {"bvp://4294967296:0123456789ABCDEF@h:1/r/", "space number"},
        {"bvp://1:0123456789ABCDE@h:1/r/", "16 hexadecimal"},
        {"bvp://1:0123456789ABCDEG@h:1/r/", "16 hexadecimal"},
        {"bvp://1@h:1/r/", "no space key"},
        {"bvp://1:0123456789ABCDEF@h:0/r/", "port"},
        {"bvp://1:0123456789ABCDEF@h:65536/r/", "port"},
        {"bvp://1:0123456789ABCDEF@:1/r/", "host"},
        {"bvp://1:0123456789ABCDEF@h:1/", "repository"},
        {"bvp://1:0123456789ABCDEF@h:1", "repository"},
        {"bvp://1:0123456789ABCDEF@h:1/r/file", "follow"},
        {"bvp://1:0123456789ABCDEF@h:1/r?x=1", "query"},
        {"bvp://1:0123456789ABCDEF@h:1/a.b/", "repository"},
    };
    for (const auto &c : cases) {
        MCSpaceURL url;
        EXPECT_EQ(parseCode(&url, c.url), MC_ERR_BAD_URL) << c.url;
        EXPECT_NE(std::string(CSException::current().getMessage()).find(c.reason), std::string::npos)
            << c.url << ": " << CSException::current().getMessage();
    }
}

TEST(MCSpaceURL, ServerAddresses) {
    const struct {
        const char *text;
        bool ok;
        const char *host;
        uint32_t port;
    } cases[] = {
        {"localhost", true, "localhost", MCSpaceURL::DEFAULT_PORT},
        {"10.0.0.7:8080", true, "10.0.0.7", 8080},
        {"h:", false, "", 0},
        {":80", false, "", 0},
        {"h:99999", false, "", 0},
        {"h:80x", false, "", 0},
        {"a b:80", false, "", 0},
        {"h/x:80", false, "", 0},
    };
    for (const auto &c : cases) {
        char host[MCSpaceURL::HOST_MAX + 1] = "";
        uint32_t port = 0;
        EXPECT_EQ(MCSpaceURL::parseAddress(c.text, host, &port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_STREQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

} // namespace
