/*
 * Tests file opening, reading, sizing and whole-file locking on files under a TempDirectory root.
 * The lock tests open two CSFile objects on one file, and the holder locks on the test thread.
 * contenderGetsLock then starts a LockingThread that tries to lock the contender. It waits a
 * bounded time, then unlocks the holder completely and joins, so each test ends with the lock free
 * whatever the outcome.
 */
#include "CSFile.h"
#include "CSPath.h"
#include "TestContext.h"
#include "dodaz/TempDirectory.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>

namespace fs = std::filesystem;

namespace {

/* Takes the contender's whole-file lock on its own thread and notes when it has it. */
class LockingThread : public CSThread {
public:
    explicit LockingThread(CSFile *file) : myFile(file) {}
    // lock() blocks while the holder keeps a conflicting lock, and myLocked is set only once it
    // returns.
    uint32_t run() override {
        myFile->lock();
        myLocked.store(true);
        myFile->unlock();
        return 0;
    }
    std::atomic<bool> myLocked{false};

private:
    CSFile *myFile;
};

bool waitFor(const std::atomic<bool> &flag, int milliseconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Polls every millisecond until the flag is set or the deadline passes, then reads the flag
    // one last time.
    while (!flag.load() && std::chrono::steady_clock::now() < deadline)
        CSThread::sleep(1);
    return flag.load();
}

/*
 * Whether another thread gets `contender`'s lock within `patience` ms while
 * `holder` keeps its lock. The holder then lets go, and the contender must get
 * the lock after all.
 */
bool contenderGetsLock(CSFile *holder, CSFile *contender, int patience) {
    CSRef<LockingThread> thread(new LockingThread(contender));
    thread->start();
    bool got = waitFor(thread->myLocked, patience);
    // Unlocks as often as the lock count says, since nested lock() calls each need their own
    // unlock().
    while (holder->getLockCount())
        holder->unlock();
    thread->join();
    EXPECT_TRUE(thread->myLocked.load());
    return got;
}

/* Long enough for a broken lock to be taken, short enough to keep the test fast. */
constexpr int SHORT_PATIENCE = 50;      /* ms */
// Expected waits use the short patience to keep the test quick; expected grants get the long one,
// so that a slow machine does not count as a wait.
constexpr int GENEROUS_PATIENCE = 5000; /* ms */

} // namespace

class CSFileTest : public TempDirectory {
protected:
    CSFile *open(const std::string &relative, int32_t mode) {
        CSRef<CSPath> path(CSPath::newPath(at(relative).c_str()));
        return path->openFile(mode);
    }
};

TEST_F(CSFileTest, CreateMakesTheMissingDirectories) {
    CSRef<CSFile> file(open("a/b/c/new.txt", CSFile::CREATE));
    file->write("data", 0, 4);
    file->close();
    EXPECT_EQ(readFile("a/b/c/new.txt"), "data");
}

TEST_F(CSFileTest, CreateReportsAFailureThatPersists) {
    writeFile("blocker", "a file where a directory is needed");
    // A file standing where a directory is needed gives ENOTDIR, and that file keeps its content.
    EXPECT_EQ(errorOf([&] { CSRef<CSFile> f(open("blocker/sub/new.txt", CSFile::CREATE)); }), ENOTDIR);
    EXPECT_EQ(readFile("blocker"), "a file where a directory is needed");
}

TEST_F(CSFileTest, OpenWithoutCreateMakesNothing) {
    // Without CREATE, the missing parent is reported as ENOENT and is not made.
    EXPECT_EQ(errorOf([&] { CSRef<CSFile> f(open("dir/missing.txt", 0)); }), ENOENT);
    EXPECT_FALSE(exists("dir"));
}

TEST_F(CSFileTest, ReadWithMinimumAtTheEnd) {
    writeFile("five", "12345");
    CSRef<CSFile> file(open("five", CSFile::READONLY));
    char buffer[16];
    // read(buffer, offset, size, minimum): at offset 5 of a 5-byte file with minimum 0 it returns
    // 0, and from offset 2 with minimum 3 it returns the 3 bytes left.
    EXPECT_EQ(file->read(buffer, 5, sizeof(buffer), 0), 0u);
    EXPECT_EQ(file->read(buffer, 2, sizeof(buffer), 3), 3u);
    EXPECT_EQ(memcmp(buffer, "345", 3), 0);

    for (uint64_t offset : {5u, 4u}) {
        SCOPED_TRACE(offset);
        // Minimum 2 fails at offset 5 (0 bytes left) and at offset 4 (1 byte left) with
        // CS_ERR_EOF, and the message names the file.
        EXPECT_EQ(errorOf([&] { file->read(buffer, offset, sizeof(buffer), 2); }), CS_ERR_EOF);
        EXPECT_NE(strstr(CSException::current().getMessage(), at("five").c_str()), nullptr);
    }
}

TEST_F(CSFileTest, OpenModes) {
    writeFile("file", "old content");
    {
        CSRef<CSFile> file(open("file", CSFile::READONLY | CSFile::TRUNCATE));
        EXPECT_EQ(file->getEOF(), 11u) << "truncation is ignored for a read-only file";
        EXPECT_EQ(errorOf([&] { file->write("x", 0, 1); }), EBADF);
        EXPECT_NE(strstr(CSException::current().getMessage(), at("file").c_str()), nullptr);

        /* The same object opened with another mode reopens; the same mode keeps the descriptor. */
        file->openFile(0);
        file->write("N", 0, 1);
        // Reopening with TRUNCATE cuts the file to zero; the second request with that mode leaves
        // the 3 bytes written in between.
        file->openFile(CSFile::TRUNCATE);
        EXPECT_EQ(file->getEOF(), 0u);
        file->write("abc", 0, 3);
        file->openFile(CSFile::TRUNCATE);
        EXPECT_EQ(file->getEOF(), 3u);
    }
    EXPECT_EQ(readFile("file"), "abc");
}

TEST_F(CSFileTest, SizeSyncAndTouch) {
    CSRef<CSFile> file(open("file", CSFile::CREATE));
    file->write("0123456789", 0, 10);
    file->setEOF(4);
    EXPECT_EQ(file->getEOF(), 4u);
    // setEOF both shrinks and extends the file.
    file->setEOF(100);
    EXPECT_EQ(file->getEOF(), 100u);
    file->sync();

    auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(at("file"), old);
    file->touch();
    // touch() must move the time forward by at least 47 of the 48 hours.
    EXPECT_GT(fs::last_write_time(at("file")), old + std::chrono::hours(47));
}

TEST_F(CSFileTest, CloseAndReopen) {
    writeFile("file", "content");
    CSRef<CSFile> file(open("file", CSFile::READONLY));
    file->close();
    // Closing clears the mode but keeps the path, so open() can reopen the same file.
    EXPECT_EQ(file->getMode(), CSFile::MODE_NONE);
    EXPECT_STREQ(file->getPathString(), at("file").c_str());
    file->open(CSFile::READONLY);
    char buffer[8];
    EXPECT_EQ(file->read(buffer, 0, sizeof(buffer), 7), 7u);
}

struct LockCase {
    int32_t holderMode;
    int32_t contenderMode;
    bool waits;
};

std::ostream &operator<<(std::ostream &out, const LockCase &c) {
    // READONLY opens are printed as shared locks, and any other mode as exclusive.
    auto name = [](int32_t mode) { return (mode & CSFile::READONLY) ? "shared" : "exclusive"; };
    return out << name(c.holderMode) << " then " << name(c.contenderMode);
}

class CSFileLockTest : public CSFileTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(CSFileLockTest, HandlesOfOneProcessExcludeEachOther) {
    writeFile("locked", "x");
    CSRef<CSFile> holder(open("locked", GetParam().holderMode));
    CSRef<CSFile> contender(open("locked", GetParam().contenderMode));
    holder->lock();
    bool got = contenderGetsLock(holder.get(), contender.get(),
                                 GetParam().waits ? SHORT_PATIENCE : GENEROUS_PATIENCE);
    EXPECT_EQ(got, !GetParam().waits);
}

// Only two shared locks are granted together; every case with an exclusive side waits.
INSTANTIATE_TEST_SUITE_P(Modes, CSFileLockTest,
                         ::testing::Values(LockCase{0, 0, true}, LockCase{0, CSFile::READONLY, true},
                                           LockCase{CSFile::READONLY, 0, true},
                                           LockCase{CSFile::READONLY, CSFile::READONLY, false}));

TEST_F(CSFileTest, NestedLocksHoldUntilTheLastUnlock) {
    writeFile("locked", "x");
    CSRef<CSFile> holder(open("locked", 0));
    CSRef<CSFile> contender(open("locked", 0));
    holder->lock();
    holder->lock();
    holder->unlock();
    EXPECT_EQ(holder->getLockCount(), 1u);
    // With one of the two nested locks still held, the contender must still wait.
    EXPECT_FALSE(contenderGetsLock(holder.get(), contender.get(), SHORT_PATIENCE));
}

TEST_F(CSFileTest, CloseGivesUpTheLock) {
    writeFile("locked", "x");
    CSRef<CSFile> holder(open("locked", 0));
    CSRef<CSFile> contender(open("locked", 0));
    holder->lock();
    holder->lock();
    // Closing gives up the lock even though it was taken twice.
    holder->close();
    EXPECT_TRUE(contenderGetsLock(holder.get(), contender.get(), GENEROUS_PATIENCE));
}
