#include "CSHTTPStream.h"
#include "MCErrors.h"
#include "MCSession.h"
#include "TestContext.h"
#include "dodaz/TempDirectory.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace {

const uint8_t KEY[MCSession::CODE_SIZE] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};

/* The protocol's answer, computed with OpenSSL's MD5. */
std::string expectedAnswer(const uint8_t code[MCSession::CODE_SIZE]) {
    unsigned char mixed[MCSession::CODE_SIZE];
    for (uint32_t i = 0; i < MCSession::CODE_SIZE; i++) {
        mixed[i] = code[i] ^ KEY[i];
        mixed[i] = mixed[i] ? mixed[i] : 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(mixed, sizeof(mixed), digest, &length, EVP_md5(), nullptr);
    char text[2 * EVP_MAX_MD_SIZE + 1];
    cs_bin_to_hex(text, digest, length);
    return text;
}

TEST(MCSession, EachReplysCodeIsAnsweredOnce) {
    MCSession session;
    session.setKey(KEY);
    EXPECT_FALSE(session.isReady());

    CSHTTPHeaders login;
    login.addHeader("P1Session", "17");
    login.addHeader("P1NextCode", "1020304050607081"); /* every byte but the last cancels the key */
    session.start(&login);
    ASSERT_TRUE(session.isReady());
    EXPECT_EQ(session.getSessionID(), 17u);

    CSHTTPHeaders request;
    session.addCredentials(&request);
    EXPECT_STREQ(request.getHeaderText("P1Session"), "17");
    const uint8_t first[] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x81};
    EXPECT_EQ(std::string(request.getHeaderText("P1KeyCode")), expectedAnswer(first));
    EXPECT_FALSE(session.isReady()) << "a code is good for one request";

    CSHTTPHeaders reply;
    reply.addHeader("P1NextCode", "a1b2c3d4e5f60718");
    session.takeNextCode(&reply);
    ASSERT_TRUE(session.isReady());
    CSHTTPHeaders second;
    session.addCredentials(&second);
    const uint8_t next[] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
    EXPECT_EQ(std::string(second.getHeaderText("P1KeyCode")), expectedAnswer(next));

    CSHTTPHeaders errorReply;
    session.takeNextCode(&errorReply);
    EXPECT_FALSE(session.isReady()) << "an error reply without a code needs a new login";
}

TEST(MCSession, LoginRepliesWithoutSessionOrCodeAreRefused) {
    const struct {
        const char *session;
        const char *code;
    } cases[] = {
        {nullptr, "0011223344556677"},
        {"abc", "0011223344556677"},
        {"4294967296", "0011223344556677"},
        {"5", nullptr},
        {"5", "00112233445566"},
        {"5", "00112233445566778"},
        {"5", "001122334455667G"},
    };
    for (const auto &c : cases) {
        CSHTTPHeaders login;
        if (c.session)
            login.addHeader("P1Session", c.session);
        if (c.code)
            login.addHeader("P1NextCode", c.code);
        MCSession session;
        session.setKey(KEY);
        EXPECT_EQ(errorOf([&] { session.start(&login); }), MC_ERR_BAD_REPLY)
            << (c.session ? c.session : "-") << " " << (c.code ? c.code : "-");
        EXPECT_FALSE(session.isReady());
    }
}

} // namespace
