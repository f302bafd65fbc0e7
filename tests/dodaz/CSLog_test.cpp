/*
 * Checks the process-wide logger `CSL` by sending its output to a temporary file and reading it
 * back. Each test writes through `CSL.log`/`CSL.logf` or `cs_log`/`cs_logf`, then matches each
 * line against `kStamp` followed by a bracketed level tag. `SetUp` attaches the stream and
 * `TearDown` detaches it before closing. `written()` and `lines()` always reread the whole file
 * from its start, so a test that reads twice sees its earlier output again.
 */
#include "TestContext.h"

#include "CSLog.h"
#include "CSThread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using ::testing::MatchesRegex;

namespace {

// A six-digit date, a space, then hours, minutes and seconds, the layout that `strptime` reads
// back below with `"%y%m%d %H:%M:%S"`.
const std::string kStamp = "[0-9]{6} [0-9]{2}:[0-9]{2}:[0-9]{2}";

/* Points the process log at a temporary file for one test. */
class LogTest : public ::testing::Test {
protected:
    // Member initializers run before `SetUp`, so `myFile` has already been opened by `tmpfile`
    // here.
    void SetUp() override { CSL.setStream(myFile); }
    void TearDown() override {
        // Detaching comes first so the logger holds no pointer to the `FILE` once it is closed.
        CSL.setStream(nullptr);
        fclose(myFile);
    }
    // Flushes so buffered log output reaches the file, rewinds, and then reads 4096-byte chunks
    // until `fread` returns 0, so the result is everything logged so far.
    std::string written() {
        fflush(myFile);
        rewind(myFile);
        std::string out;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), myFile)) > 0)
            out.append(buffer, n);
        return out;
    }
    // `getline` drops each `'\n'`, which is why the line patterns end without one; a final piece
    // with no newline would still count as a line.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(written());
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    // Every fixture instance gets its own anonymous file, which `tmpfile` removes when it is
    // closed.
    FILE *myFile = tmpfile();
};

} // namespace

TEST_F(LogTest, LineIsStampTagAndText) {
    // The readings before and after the call bound the stamp; one second of slack either side
    // allows for the clock ticking between calls.
    time_t before = time(nullptr);
    CSL.log(nullptr, CSLOG_ERROR, "disk full\n");
    time_t after = time(nullptr);
    std::string text = written();
    ASSERT_THAT(text, MatchesRegex(kStamp + " \\[Error\\] disk full\n"));

    struct tm stamp = {};
    ASSERT_NE(strptime(text.c_str(), "%y%m%d %H:%M:%S", &stamp), nullptr);
    // A value of -1 lets `mktime` decide daylight saving itself, so the stamp is read as local
    // time.
    stamp.tm_isdst = -1;
    time_t logged = mktime(&stamp);
    EXPECT_GE(logged, before - 1);
    EXPECT_LE(logged, after + 1);
}

// Six calls give four lines: trace is dropped by both `log` and `logf`, and an unknown level such
// as -1 is tagged `Note`.
TEST_F(LogTest, LevelsHaveTheirTagsAndTraceIsDropped) {
    CSL.log(nullptr, CSLOG_NOTE, "n\n");
    CSL.log(nullptr, CSLOG_ERROR, "e\n");
    CSL.log(nullptr, CSLOG_WARNING, "w\n");
    CSL.log(nullptr, CSLOG_TRACE, "dropped\n");
    CSL.log(nullptr, -1, "other\n");
    CSL.logf(nullptr, CSLOG_TRACE, "dropped %d\n", 3);
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_THAT(got[0], MatchesRegex(kStamp + " \\[Note\\] n"));
    EXPECT_THAT(got[1], MatchesRegex(kStamp + " \\[Error\\] e"));
    EXPECT_THAT(got[2], MatchesRegex(kStamp + " \\[Warning\\] w"));
    EXPECT_THAT(got[3], MatchesRegex(kStamp + " \\[Note\\] other"));
}

// A newline inside one call starts a new header for the next line. Text without a newline leaves
// the line open, and later calls continue it without a header. An empty piece in between changes
// nothing.
TEST_F(LogTest, EveryLineGetsItsOwnHeaderAndOpenLinesContinue) {
    CSL.log(nullptr, CSLOG_ERROR, "first\nsecond\n");
    CSL.log(nullptr, CSLOG_WARNING, "begun ");
    CSL.log(nullptr, CSLOG_WARNING, "");
    CSL.log(nullptr, CSLOG_WARNING, "and ended\n");
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_THAT(got[0], MatchesRegex(kStamp + " \\[Error\\] first"));
    EXPECT_THAT(got[1], MatchesRegex(kStamp + " \\[Error\\] second"));
    EXPECT_THAT(got[2], MatchesRegex(kStamp + " \\[Warning\\] begun and ended"));
}

// Empty text adds nothing at all, not even the stamp and tag.
TEST_F(LogTest, EmptyTextWritesNoHeader) {
    CSL.log(nullptr, CSLOG_ERROR, "");
    EXPECT_EQ(written(), "");
}

// `cs_log` and `cs_logf` add the calling thread's name and `": "` after the tag. An empty name and
// a null name both leave the name out, as the last two lines show.
TEST_F(LogTest, ThreadNameFollowsTheTag) {
    CSThread *self = CSThread::getSelf();
    self->setName("Worker7");
    cs_log(CSLOG_NOTE, "named\n");
    cs_logf(CSLOG_WARNING, "%s %d\n", "formatted", 5);
    self->setName("");
    cs_log(CSLOG_NOTE, "empty name\n");
    self->setName(nullptr);
    cs_log(CSLOG_NOTE, "no name\n");
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_THAT(got[0], MatchesRegex(kStamp + " \\[Note\\] Worker7: named"));
    EXPECT_THAT(got[1], MatchesRegex(kStamp + " \\[Warning\\] Worker7: formatted 5"));
    EXPECT_THAT(got[2], MatchesRegex(kStamp + " \\[Note\\] empty name"));
    EXPECT_THAT(got[3], MatchesRegex(kStamp + " \\[Note\\] no name"));
}

// 3000 characters formatted by `logf` come out as exactly 1999. The following `"\n"` ends that
// open line. `cs_logf` is cut the same way, and since `lines()` rereads the file, its line is
// `got[1]`.
TEST_F(LogTest, FormattedMessageIsCutTo1999Characters) {
    std::string big(3000, 'x');
    CSL.logf(nullptr, CSLOG_ERROR, "%s", big.c_str());
    CSL.log(nullptr, CSLOG_ERROR, "\n");
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0], MatchesRegex(kStamp + " \\[Error\\] x{1999}"));

    cs_logf(CSLOG_ERROR, "%s", big.c_str());
    CSL.log(nullptr, CSLOG_ERROR, "\n");
    got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_THAT(got[1], MatchesRegex(kStamp + " \\[Error\\] x{1999}"));
}

// 4 threads write 200 lines each, and every line is made of three calls. Holding `CSL.lock()`
// across the three calls keeps them on one line with a single header, so exactly 800 well-formed
// lines must come back.
TEST_F(LogTest, PiecesWrittenUnderTheLockStayTogether) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; i++) {
                CSL.lock();
                CSL.log(nullptr, CSLOG_NOTE, "writer ");
                CSL.logf(nullptr, CSLOG_NOTE, "%d", t);
                CSL.log(nullptr, CSLOG_NOTE, " line\n");
                CSL.unlock();
            }
        });
    }
    for (std::thread &w : writers)
        w.join();
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), (size_t)(kThreads * kLines));
    for (const std::string &line : got)
        ASSERT_THAT(line, MatchesRegex(kStamp + " \\[Note\\] writer [0-3] line"));
}
