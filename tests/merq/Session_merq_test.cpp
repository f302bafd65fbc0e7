/*
 * Tests the session list, which hands out numbered login sessions and checks the answers clients
 * give to each session's one-time code. The client's answer is recomputed here with OpenSSL's MD5
 * from the code and the space key, so the server's calculation is compared with one made apart
 * from it. The fixture resets the list and the current restore ID before each test and frees the
 * list after. login creates a session, currentCode reads the code a session now expects, and check
 * wraps checkKeyCode, turning a thrown error into its code and message. The tests cover numbering,
 * recycling of the least recently used session, which answers are accepted, refusals that keep the
 * code, and checks racing from several threads.
 */
#include "CSException.h"
#include "CSLog.h"
#include "CSString.h"
#include "CSThread.h"
#include "Restore_merq.h"
#include "Session_merq.h"
#include "Space_merq.h"
#include "TestContext.h"
#include "TestSupport.h"
#include "merq_errors.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using Code = std::vector<uint8_t>;

/* The answer a client computes, with an independent MD5. */
std::string clientAnswer(const Code &code, const uint8_t *key) {
    // Each of the first 8 code bytes is XORed with the matching key byte, and a zero result
    // becomes 1. Code 0x12 with key 0x13 gives 0x01, and 0x11 with 0x11 also gives 0x01.
    uint8_t mixed[8];
    for (int i = 0; i < 8; i++) {
        mixed[i] = code[i] ^ key[i];
        if (mixed[i] == 0)
            mixed[i] = 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(mixed, sizeof(mixed), digest, &length, EVP_md5(), nullptr);
    char text[33];
    // The 16-byte digest becomes 32 uppercase hex digits. Each snprintf writes two digits and a
    // terminating zero, so the last one ends the text at index 32.
    for (int i = 0; i < 16; i++)
        snprintf(text + 2 * i, 3, "%02X", digest[i]);
    return text;
}

std::string lower(std::string text) {
    // Each char goes through unsigned char first, because a negative char value is outside what
    // tolower accepts.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return (char)tolower(c); });
    return text;
}

/* A space record of our own: the session code only needs its ID, key and flags. */
BVSpace *newSpace(uint32_t id, uint8_t fill) {
    // Key byte i is fill plus i, so fill 0x10 gives 0x10, 0x11, 0x12 and so on; two spaces with
    // the same fill share a key.
    BVSpace *space = new BVSpace(id);
    for (size_t i = 0; i < BVSpace::KEY_SIZE; i++)
        space->key[i] = (uint8_t)(fill + i);
    return space;
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // init empties the list and restarts numbering, so each test's first login gets ID 1. The
        // restore ID is set to a known value for checks that give none.
        SessionList::init();
        setCurrentRestoreID(1);
    }
    void TearDown() override { SessionList::free(); }

    uint32_t login(BVSpace *space, Code *code = nullptr) {
        Code first(BVSession::KEY_CODE_SIZE);
        // createSession writes the session's first code into the buffer and returns the new ID.
        uint32_t id = SessionList::createSession(space, first.data());
        if (code)
            *code = first;
        return id;
    }

    static Code currentCode(uint32_t sessionID) {
        Code code(BVSession::KEY_CODE_SIZE);
        uint32_t spaceID = 0;
        // A missing session fails the calling test, but a code of zeros is still returned so later
        // comparisons go on.
        EXPECT_TRUE(SessionList::getSession(sessionID, &spaceID, code.data()));
        return code;
    }

    /* One check; the thrown code (0: accepted), its message and the next code. */
    static int32_t check(uint64_t sessionID, uint32_t requestSpaceID, BVSpace *space,
                         const std::string &answer, const char *restoreID = nullptr,
                         std::string *message = nullptr, Code *next = nullptr) {
        // sessionID is 64 bits wide so tests can pass numbers beyond 32 bits. nextCode is copied
        // out whether or not the check was accepted, and only means something when it was.
        Code nextCode(BVSession::KEY_CODE_SIZE);
        int32_t error = errorOf(
            [&] {
                SessionList::checkKeyCode(sessionID, requestSpaceID, space, answer.c_str(), restoreID,
                                          nextCode.data());
            },
            message);
        if (next)
            *next = nextCode;
        return error;
    }

    // This is space 5, with key bytes starting at 0x10; tests log into it unless they make their
    // own.
    CSRef<BVSpace> mySpace{newSpace(5, 0x10)};
};

TEST_F(SessionTest, IDsStartAtOneAndIncrease) {
    EXPECT_EQ(login(mySpace.get()), 1u);
    EXPECT_EQ(login(mySpace.get()), 2u);
    EXPECT_EQ(login(mySpace.get()), 3u);
    // A second init resets the counter even though sessions are still listed.
    SessionList::init();
    EXPECT_EQ(login(mySpace.get()), 1u);
}

TEST_F(SessionTest, ASessionRemembersItsSpaceAndFirstCode) {
    Code first;
    uint32_t id = login(mySpace.get(), &first);
    Code code(BVSession::KEY_CODE_SIZE);
    uint32_t spaceID = 0;
    ASSERT_TRUE(SessionList::getSession(id, &spaceID, code.data()));
    EXPECT_EQ(spaceID, 5u);
    EXPECT_EQ(code, first);
    EXPECT_FALSE(SessionList::getSession(id + 1, &spaceID, code.data()));
    EXPECT_FALSE(SessionList::getSession(0, &spaceID, code.data()));
}

TEST_F(SessionTest, ANewLoginRecyclesTheLeastRecentlyUsedSession) {
    // Fill every slot of the pool, so the next login has to recycle one.
    for (uint32_t i = 1; i <= SessionList::POOL_SIZE; i++)
        ASSERT_EQ(login(mySpace.get()), i);
    /* Session 1 is checked, so session 2 is now the least recently used. */
    Code code = currentCode(1);
    ASSERT_EQ(check(1, 5, mySpace.get(), clientAnswer(code, mySpace->key)), 0);

    // The new ID takes the slot of session 2, the oldest one not used since. The getSession calls
    // below count as uses too.
    EXPECT_EQ(login(mySpace.get()), SessionList::POOL_SIZE + 1);
    std::string message;
    EXPECT_EQ(check(2, 5, mySpace.get(), "x", nullptr, &message), MERQ_ERR_ILLEGAL_PATH);
    EXPECT_EQ(message, "Access Denied: session 2 not found");
    uint32_t spaceID;
    EXPECT_TRUE(SessionList::getSession(1, &spaceID, code.data()));
    EXPECT_TRUE(SessionList::getSession(3, &spaceID, code.data()));

    /* The next login takes session 4 (3 was just looked at). */
    login(mySpace.get());
    EXPECT_FALSE(SessionList::getSession(4, &spaceID, code.data()));
    EXPECT_TRUE(SessionList::getSession(3, &spaceID, code.data()));
}

TEST_F(SessionTest, TheExpectedAnswerIsTheMD5OfCodeXorKeyWithZeroBytesAsOne) {
    Code code = {0x00, 0x11, 0x12, 0xFF, 0x80, 0x15, 0x00, 0x7F};
    uint8_t key[8] = {0x00, 0x11, 0x13, 0x00, 0x80, 0x01, 0xAA, 0x7F}; /* four bytes XOR to 0 */
    char answer[SessionList::ANSWER_LENGTH + 1];
    // expectedAnswer fills a buffer of ANSWER_LENGTH plus a terminating zero. Here the pairs
    // 0x00/0x00, 0x11/0x11, 0x80/0x80 and 0x7F/0x7F XOR to zero and must be hashed as 0x01.
    SessionList::expectedAnswer(code.data(), key, answer);
    EXPECT_EQ(std::string(answer), clientAnswer(code, key));
}

/* Answers to a fresh session's first code, and whether each is accepted. */
struct AnswerCase {
    // name labels the generated test, answer turns the correct answer into the one sent, and
    // accepted says whether the server must take it.
    const char *name;
    std::function<std::string(const std::string &)> answer;
    bool accepted;
};

class SessionAnswerTest : public SessionTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(SessionAnswerTest, Answer) {
    Code first;
    uint32_t id = login(mySpace.get(), &first);
    std::string answer = GetParam().answer(clientAnswer(first, mySpace->key));
    std::string message;
    Code next;
    int32_t error = check(id, 5, mySpace.get(), answer, nullptr, &message, &next);
    // An accepted answer stores a fresh code in the session and hands back the same code, which
    // must differ from the first one.
    if (GetParam().accepted) {
        EXPECT_EQ(error, 0) << message;
        EXPECT_EQ(currentCode(id), next);
        EXPECT_NE(next, first);
    } else {
        EXPECT_EQ(error, MERQ_ERR_ILLEGAL_PATH);
        // The refusal message quotes no more than the first 32 characters of what was sent.
        EXPECT_EQ(message, "Access Denied: P1KeyCode (" + answer.substr(0, 32) + ") incorrect");
        /* A refused answer leaves the code, so the client can retry. */
        EXPECT_EQ(currentCode(id), first);
    }
}

// Only the first 32 characters count, and their case does not. Text added after them is accepted,
// while a shortened, empty or changed answer is refused.
INSTANTIATE_TEST_SUITE_P(
    Answers, SessionAnswerTest,
    ::testing::Values(
        AnswerCase{"Uppercase", [](const std::string &a) { return a; }, true},
        AnswerCase{"Lowercase", [](const std::string &a) { return lower(a); }, true},
        AnswerCase{"LongerThan32", [](const std::string &a) { return a + "TRAILING"; }, true},
        AnswerCase{"Only31", [](const std::string &a) { return a.substr(0, 31); }, false},
        AnswerCase{"Empty", [](const std::string &) { return std::string(); }, false},
        AnswerCase{"OneDigitChanged",
                   [](const std::string &a) { return (a[0] == '0' ? "1" : "0") + a.substr(1); }, false},
        AnswerCase{"ChangedAfter32", [](const std::string &a) { return a + "X"; }, true},
        AnswerCase{"TheCodeItself", [](const std::string &) { return std::string(32, '0'); }, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SessionTest, EachCodeIsAcceptedOnce) {
    Code first;
    uint32_t id = login(mySpace.get(), &first);
    std::string answer = clientAnswer(first, mySpace->key);
    Code next;
    ASSERT_EQ(check(id, 5, mySpace.get(), answer, nullptr, nullptr, &next), 0);
    LogCapture log;
    // Replaying the accepted answer fails because the session has moved on to the next code. The
    // answer to that next code is then accepted.
    EXPECT_EQ(check(id, 5, mySpace.get(), answer), MERQ_ERR_ILLEGAL_PATH);
    EXPECT_EQ(check(id, 5, mySpace.get(), clientAnswer(next, mySpace->key)), 0);
}

TEST_F(SessionTest, ARefusedCodeIsLoggedWithoutTheExpectedAnswer) {
    Code first;
    uint32_t id = login(mySpace.get(), &first);
    LogCapture log;
    // The log must quote the refused text but must not contain the answer the server expected.
    ASSERT_EQ(check(id, 5, mySpace.get(), "0123456789ABCDEF0123456789ABCDEF"), MERQ_ERR_ILLEGAL_PATH);
    std::string text = log.text();
    EXPECT_NE(text.find("[Error] Access Denied: P1KeyCode (0123456789ABCDEF0123456789ABCDEF) incorrect"),
              std::string::npos);
    EXPECT_EQ(text.find(clientAnswer(first, mySpace->key)), std::string::npos);
}

TEST_F(SessionTest, ASessionOfAnotherSpaceIsRefused) {
    CSRef<BVSpace> other(newSpace(6, 0x10)); /* the same key: only the number differs */
    Code first;
    uint32_t id = login(mySpace.get(), &first);
    LogCapture log;
    std::string message;
    // The answer is correct for space 6's key, so only the space ID check can refuse it. The
    // client is told the requested ID, while the log also names the session's space, 5.
    EXPECT_EQ(check(id, 6, other.get(), clientAnswer(first, other->key), nullptr, &message),
              MERQ_ERR_ILLEGAL_PATH);
    EXPECT_EQ(message, "Access Denied: session space ID: 6");
    EXPECT_NE(log.text().find("[Error] Access Denied: session space ID (6) incorrect, expected 5\n"),
              std::string::npos);
    EXPECT_EQ(currentCode(id), first);
}

TEST_F(SessionTest, AnUnknownSessionNumberIsRefused) {
    login(mySpace.get());
    std::string message;
    // 4294967297 is 2^32 + 1. Cut to 32 bits it would name session 1, which the login above
    // created, so the refusal shows the full number is compared. The message prints it
    // untruncated.
    EXPECT_EQ(check(4294967297ull, 5, mySpace.get(), "x", nullptr, &message), MERQ_ERR_ILLEGAL_PATH);
    EXPECT_EQ(message, "Access Denied: session 4294967297 not found");
    EXPECT_EQ(check(0, 5, mySpace.get(), "x", nullptr, &message), MERQ_ERR_ILLEGAL_PATH);
    EXPECT_EQ(message, "Access Denied: session 0 not found");
}

TEST_F(SessionTest, ADeletedSpaceIsRefusedAndTheCodeIsKept) {
    Code first;
    uint32_t id = login(mySpace.get(), &first);
    std::string answer = clientAnswer(first, mySpace->key);
    // Only the flag changes, so the correct answer is refused with a disabled-space error and the
    // session keeps its code.
    mySpace->flags.fetch_or(BVSpace::FLAG_DELETED);
    std::string message;
    EXPECT_EQ(check(id, 5, mySpace.get(), answer, nullptr, &message), MERQ_ERR_SPACE_DISABLED);
    EXPECT_EQ(message, "Space 5 has been disabled");
    EXPECT_EQ(currentCode(id), first);
}

TEST_F(SessionTest, ASpaceWithoutRecordIsAnUnknownSpace) {
    Code first;
    uint32_t id = login(mySpace.get(), &first);
    std::string message;
    // A null space record counts as a space that does not exist, and the message names the
    // requested ID 5.
    EXPECT_EQ(check(id, 5, nullptr, clientAnswer(first, mySpace->key), nullptr, &message),
              MERQ_ERR_NO_SUCH_SPACE);
    EXPECT_EQ(message, "Space 5 does not exist");
}

TEST_F(SessionTest, ARestoreIDMustBeTheCurrentOneWhenGiven) {
    setCurrentRestoreID(7);
    Code code;
    uint32_t id = login(mySpace.get(), &code);
    std::string message;
    // A restore ID other than the current one is refused with a recovery error, even though the
    // answer is correct.
    EXPECT_EQ(check(id, 5, mySpace.get(), clientAnswer(code, mySpace->key), "6", &message),
              MERQ_ERR_RECOVERY_REQUIRED);
    EXPECT_EQ(message, "Space 5 disabled, client side recovery required");
    // The matching ID is accepted and writes the next code into `code`. The following check, with
    // no restore ID, answers that new code and is accepted.
    EXPECT_EQ(check(id, 5, mySpace.get(), clientAnswer(code, mySpace->key), "7", nullptr, &code), 0);
    EXPECT_EQ(check(id, 5, mySpace.get(), clientAnswer(code, mySpace->key), nullptr), 0);
}

/* A thread that runs a given function. */
class FunctionThread : public CSThread {
public:
    // The stored function runs when the thread starts, and run returns 0 after it.
    explicit FunctionThread(std::function<void()> body) : myBody(std::move(body)) {}
    uint32_t run() override {
        myBody();
        return 0;
    }

private:
    std::function<void()> myBody;
};

/*
 * Several threads answer the codes of one shared session at once (so they race
 * for the same code) while others log in; every code must be accepted once at
 * most, and every accepted answer hands out the code the next one answers.
 */
TEST_F(SessionTest, ConcurrentChecksAcceptEachCodeOnce) {
    constexpr int CHECKERS = 4;
    constexpr int ATTEMPTS = 300;
    constexpr int LOGINS = 500;
    uint32_t shared = login(mySpace.get());
    LogCapture log; /* the losers of each race are logged */
    std::vector<std::vector<Code>> accepted(CHECKERS);
    std::atomic<int> unexpected{0};

    std::vector<CSRef<FunctionThread>> threads;
    for (int t = 0; t < CHECKERS; t++) {
        // Each checker captures t by value and writes only to its own accepted list, so the lists
        // need no lock.
        threads.emplace_back(new FunctionThread([&, t] {
            for (int i = 0; i < ATTEMPTS; i++) {
                // Reading the code and then answering it leaves a gap in which another checker may
                // use the same code. The loser then gets MERQ_ERR_ILLEGAL_PATH, and any other
                // error counts as unexpected.
                Code code = currentCode(shared);
                int32_t error = check(shared, 5, mySpace.get(), clientAnswer(code, mySpace->key));
                if (error == 0)
                    accepted[t].push_back(code);
                else if (error != MERQ_ERR_ILLEGAL_PATH)
                    unexpected++;
            }
        }));
    }
    threads.emplace_back(new FunctionThread([&] {
        // The logging-in thread uses its own space 9 and answers each new session at once. Any
        // refusal there counts as unexpected.
        CSRef<BVSpace> other(newSpace(9, 0x40));
        for (int i = 0; i < LOGINS; i++) {
            Code code;
            uint32_t id = login(other.get(), &code);
            if (check(id, 9, other.get(), clientAnswer(code, other->key)) != 0)
                unexpected++;
        }
    }));
    for (auto &thread : threads)
        thread->start();
    for (auto &thread : threads)
        thread->join();

    EXPECT_EQ(unexpected.load(), 0);
    std::set<Code> codes;
    size_t total = 0;
    for (const auto &list : accepted) {
        total += list.size();
        codes.insert(list.begin(), list.end());
    }
    // A set holding fewer codes than were accepted means some code was accepted by two checkers.
    EXPECT_EQ(codes.size(), total) << "a code was accepted twice";
    EXPECT_GE(total, (size_t)ATTEMPTS); /* at least one thread's worth of checks got through */
    // The code the shared session now expects was handed out by the last acceptance and has not
    // been answered, so it must not be among the accepted ones.
    EXPECT_EQ(codes.count(currentCode(shared)), 0u);
}

} // namespace
