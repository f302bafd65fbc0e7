/*
 * Tests the pool of per-path file states that FileStateList hands out: getFileState finds or
 * creates a record for a path, findFileState only looks one up, and a BVFileStateHold keeps the
 * returned record for its scope. Each test gets a fresh pool from init in SetUp and releases it
 * with fsFree in TearDown, so no record carries over between tests. The cases check that a record
 * keeps its hashing progress and MD5 context between lookups, that paths match byte for byte, that
 * a full pool recycles its least recently used record, and that concurrent holders of one record
 * lose no updates.
 */
#include "CSException.h"
#include "CSThread.h"
#include "FileState_merq.h"
#include "TestContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace {

class FileStateTest : public ::testing::Test {
protected:
    // init must come before any getFileState; the FileStateListTest suite below runs without it to
    // check that such use is refused.
    void SetUp() override { FileStateList::init(); }
    void TearDown() override { FileStateList::fsFree(); }

    /* Whether `path` has a state, without making one. */
    static bool hasState(const char *path) {
        // findFileState creates nothing, and the hold lets the record go on return, so the check
        // adds no path to the pool.
        BVFileStateHold state(FileStateList::findFileState(path));
        return state.get() != nullptr;
    }
};

TEST_F(FileStateTest, ANewStateStartsEmptyWithTheUploadsEnd) {
    BVFileStateHold state(FileStateList::getFileState("1/docs/a.txt", 1234));
    ASSERT_NE(state.get(), nullptr);
    EXPECT_STREQ(state->getPathText(), "1/docs/a.txt");
    // The length is stored when the record is made; a later lookup with another length keeps this
    // one, as the next test shows.
    EXPECT_EQ(state->fileLength, 1234u);
    EXPECT_EQ(state->hashedLength, 0u);
    EXPECT_STREQ(state->md5.digestText, "");
}

TEST_F(FileStateTest, AnExistingStateIsReturnedWithItsProgressAndLength) {
    BVFileState *first;
    {
        BVFileStateHold state(FileStateList::getFileState("1/big.bin", 100));
        first = state.get();
        state->hashedLength = 40;
        md5Update(&state->md5, "abc", 3);
    }
    // The length 999 is ignored because the record already exists: the pointer, the hashed length
    // of 40 and the partly fed MD5 context all outlive the first hold.
    BVFileStateHold again(FileStateList::getFileState("1/big.bin", 999));
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(again->hashedLength, 40u);
    EXPECT_EQ(again->fileLength, 100u);
    md5Final(&again->md5);
    EXPECT_STREQ(again->md5.digestText, "900150983CD24FB0D6963F7D28E17F72");
}

TEST_F(FileStateTest, PathsAreComparedExactly) {
    // Case, a trailing space and the separator character each give a distinct record, so paths are
    // not normalised.
    const char *paths[] = {"1/dir/File", "1/dir/file", "1/DIR/file", "1/dir/file ", "1\\dir\\file"};
    std::vector<BVFileState *> states;
    for (const char *path : paths) {
        BVFileStateHold state(FileStateList::getFileState(path, 1));
        for (BVFileState *seen : states)
            EXPECT_NE(state.get(), seen) << path;
        states.push_back(state.get());
    }
    EXPECT_FALSE(hasState("1/dir/FILE"));
    // A prefix of a stored path is no match either.
    EXPECT_FALSE(hasState("1/dir/fil"));
    EXPECT_TRUE(hasState("1/dir/File"));
}

TEST_F(FileStateTest, FindingDoesNotMakeAState) {
    EXPECT_FALSE(hasState("1/none"));
    EXPECT_FALSE(hasState("1/none"));
    { BVFileStateHold state(FileStateList::getFileState("1/none", 5)); }
    EXPECT_TRUE(hasState("1/none"));
}

TEST_F(FileStateTest, TheLeastRecentlyUsedStateIsRecycled) {
    auto name = [](uint32_t i) { return "1/file" + std::to_string(i); };
    // Fills every slot of the pool, marking file i with hashedLength i + 1 so each survivor can be
    // recognised afterwards.
    for (uint32_t i = 0; i < FileStateList::POOL_SIZE; i++) {
        BVFileStateHold state(FileStateList::getFileState(name(i).c_str(), i));
        state->hashedLength = i + 1;
    }
    /* Using file0 again makes file1 the least recently used. */
    { BVFileStateHold state(FileStateList::getFileState(name(0).c_str(), 0)); }
    { BVFileStateHold state(FileStateList::getFileState("1/newcomer", 7)); }

    // With the pool full, the newcomer took the record of file1, the oldest in order of use.
    EXPECT_FALSE(hasState(name(1).c_str()));
    // For i = 2 the record must still hold hashedLength 3, so only the one recycled record
    // changed.
    for (uint32_t i : {0u, 2u, FileStateList::POOL_SIZE - 1}) {
        BVFileStateHold state(FileStateList::findFileState(name(i).c_str()));
        ASSERT_NE(state.get(), nullptr) << i;
        EXPECT_EQ(state->hashedLength, i + 1);
    }
    /* A recycled record starts over for its new file. */
    BVFileStateHold newcomer(FileStateList::findFileState("1/newcomer"));
    EXPECT_EQ(newcomer->hashedLength, 0u);
    // The 7 comes from the newcomer's own call, not from file1's old length of 1.
    EXPECT_EQ(newcomer->fileLength, 7u);
}

TEST_F(FileStateTest, ResetStartsTheDigestAgain) {
    BVFileStateHold state(FileStateList::getFileState("1/x", 3));
    md5Update(&state->md5, "garbage", 7);
    state->hashedLength = 7;
    md5Final(&state->md5);
    // reset clears both the progress count and the finished digest text, so feeding "abc"
    // afterwards gives the same digest as on a fresh record in the second test.
    state->reset();
    EXPECT_EQ(state->hashedLength, 0u);
    EXPECT_STREQ(state->md5.digestText, "");
    md5Update(&state->md5, "abc", 3);
    md5Final(&state->md5);
    EXPECT_STREQ(state->md5.digestText, "900150983CD24FB0D6963F7D28E17F72");
}

TEST(FileStateListTest, UseBeforeInitIsRefused) {
    int32_t code = 0;
    // getFileState before init fails through the try_/catch_ macros with CS_ERR_ASSERTION; if
    // nothing is thrown, code stays 0 and the check fails.
    try_(a) {
        FileStateList::getFileState("1/x", 1);
    }
    catch_(a) {
        code = CSException::current().getErrorCode();
    }
    EXPECT_EQ(code, CS_ERR_ASSERTION);
}

/* A thread that runs a given function. */
class FunctionThread : public CSThread {
public:
    explicit FunctionThread(std::function<void()> body) : myBody(std::move(body)) {}
    uint32_t run() override {
        myBody();
        return 0;
    }

private:
    std::function<void()> myBody;
};

/*
 * Threads work on more paths than the pool holds, so records are recycled
 * while others hold them: a held record keeps its path, and updates made
 * under a record's mutex are never lost.
 */
TEST_F(FileStateTest, ConcurrentUsersOfOneRecordAreSerialised) {
    constexpr int THREADS = 4;
    constexpr uint32_t ROUNDS = 3000;
    // 500 more paths than slots force recycling while other threads still hold records.
    constexpr uint32_t PATHS = FileStateList::POOL_SIZE + 500;
    std::atomic<int> wrongPath{0};
    std::vector<CSRef<FunctionThread>> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back(new FunctionThread([&, t] {
            for (uint32_t i = 0; i < ROUNDS; i++) {
                /* Every other round on the shared path; the rest spread over many. */
                std::string path =
                    i % 2 ? "1/shared" : "1/p" + std::to_string((i * 7 + (uint32_t)t * 131) % PATHS);
                BVFileStateHold state(FileStateList::getFileState(path.c_str(), 0));
                // A record that recycling gave another path while this hold was open would show up
                // here.
                if (path != state->getPathText())
                    wrongPath++;
                state->fileLength++;
            }
        }));
    }
    for (auto &thread : threads)
        thread->start();
    for (auto &thread : threads)
        thread->join();
    EXPECT_EQ(wrongPath.load(), 0);
    /* "1/shared" is used every second round by every thread, so it is never the least recently used. */
    BVFileStateHold shared(FileStateList::findFileState("1/shared"));
    ASSERT_NE(shared.get(), nullptr);
    // 4 threads each incrementing on 1500 odd rounds give 6000, so every increment must survive.
    EXPECT_EQ(shared->fileLength, (uint64_t)THREADS * ROUNDS / 2);
}

} // namespace
