/*
 * Tests CSProcessIDFile, the server's lock-guarded process ID file, along with CSProcess's stop
 * signal handling, time stamp and terminal check. The ID file tests lock the file through a
 * separate descriptor, as another server would. They check when the file counts as held, what
 * removeStale spares, and how create, writeID and remove work together. The stop tests raise real
 * signals, and one runs in a death-test child because it must end the process.
 */
#include "CSProcess.h"
#include "CSThread.h"
#include "TestContext.h"
#include "dodaz/TempDirectory.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/* Holds the file's flock through a description of its own, as a running server does. */
class Holder {
public:
    // Opens its own descriptor, so its flock belongs to a separate open file description and
    // conflicts with CSProcessIDFile's own lock. O_CLOEXEC keeps the descriptor out of any process
    // started meanwhile.
    explicit Holder(const std::string &path) : myFD(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_GE(myFD, 0);
        EXPECT_EQ(flock(myFD, LOCK_EX | LOCK_NB), 0);
    }
    ~Holder() { close(myFD); }

private:
    int myFD;
};

/* The number of a process that has ended. */
pid_t deadProcess() {
    // The child exits at once and waitpid reaps it, so the returned number no longer names a
    // running child.
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status;
    waitpid(child, &status, 0);
    return child;
}

class CSProcessIDFileTest : public TempDirectory {
protected:
    std::string path() { return at("server.pid"); }
    // Truncates and writes the file without taking any lock.
    void put(const std::string &text) { std::ofstream(path(), std::ios::trunc) << text; }
    std::string content() {
        std::ifstream in(path());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists() { return std::filesystem::exists(path()); }
    bool held(uint32_t *pid) { return CSProcessIDFile::isHeld(path().c_str(), pid); }
};

TEST_F(CSProcessIDFileTest, OnlyALockedFileOfALiveOrStartingServerIsHeld) {
    const std::string self = std::to_string(getpid());
    const std::string dead = std::to_string(deadProcess());
    struct Case {
        std::string content;
        bool locked;
        bool held;
        uint32_t pid;
    } cases[] = {
        {self, false, false, (uint32_t)getpid()}, /* a live number, but nobody holds the lock */
        {dead, false, false, (uint32_t)atoi(dead.c_str())},
        {"", false, false, 0},
        {"0", false, false, 0},
        {"junk", false, false, 0},
        {self, true, true, (uint32_t)getpid()},
        {"", true, true, 0},  /* a server that is still starting */
        {"0", true, true, 0}, /* the same */
        {dead, true, false, (uint32_t)atoi(dead.c_str())},
    };
    for (const Case &c : cases) {
        put(c.content);
        // Preset to a value no case expects, so the test sees that isHeld always writes the
        // number.
        uint32_t pid = 12345;
        if (c.locked) {
            // The Holder exists only for this check and releases the lock on leaving the block.
            Holder holder(path());
            EXPECT_EQ(held(&pid), c.held) << "'" << c.content << "' locked";
        } else {
            EXPECT_EQ(held(&pid), c.held) << "'" << c.content << "'";
        }
        EXPECT_EQ(pid, c.pid) << "'" << c.content << "'";
    }
    std::filesystem::remove(path());
    uint32_t pid = 1;
    // A missing file is not held, and pid is reset to 0.
    EXPECT_FALSE(held(&pid));
    EXPECT_EQ(pid, 0u);
}

TEST_F(CSProcessIDFileTest, RemoveStaleSparesAHeldFile) {
    put("1");
    {
        Holder holder(path());
        // A locked file is kept, even though "1" is not this server's number.
        CSProcessIDFile::removeStale(path().c_str());
        EXPECT_TRUE(exists());
    }
    CSProcessIDFile::removeStale(path().c_str());
    EXPECT_FALSE(exists());
    // Removing a file that is already gone is not an error.
    EXPECT_EQ(errorOf([&] { CSProcessIDFile::removeStale(path().c_str()); }), 0);
}

TEST_F(CSProcessIDFileTest, CreateLocksWritesAndRemoves) {
    put("999999 old text");
    CSRef<CSProcessIDFile> file(new CSProcessIDFile(path().c_str()));
    // create truncates the old text and takes the lock. An empty locked file reads as a starting
    // server with number 0.
    file->create();
    EXPECT_EQ(content(), "");
    uint32_t pid = 1;
    EXPECT_TRUE(held(&pid));
    EXPECT_EQ(pid, 0u);

    file->writeID(4321);
    EXPECT_EQ(content(), "4321");
    // Each write replaces the whole file, so "7" leaves no digits from "4321" behind.
    file->writeID(7);
    EXPECT_EQ(content(), "7");

    /* A second server is refused while the first holds the file. */
    CSRef<CSProcessIDFile> second(new CSProcessIDFile(path().c_str()));
    // The lock is taken without waiting, so a second server gets EWOULDBLOCK at once and leaves
    // the first server's content alone.
    EXPECT_EQ(errorOf([&] { second->create(); }), EWOULDBLOCK);
    EXPECT_EQ(content(), "7");

    file->remove();
    EXPECT_FALSE(exists());
    // Once the first server removes the file, the second can create it.
    EXPECT_EQ(errorOf([&] { second->create(); }), 0);
    EXPECT_TRUE(exists());
}

TEST_F(CSProcessIDFileTest, CreateInAMissingDirectoryFails) {
    CSRef<CSProcessIDFile> file(new CSProcessIDFile(at("missing/server.pid").c_str()));
    EXPECT_EQ(errorOf([&] { file->create(); }), ENOENT);
}

TEST(CSProcessStop, SignalsSetTheTargetsMustQuitFlag) {
    // Each signal marks the current target to quit. The target is cleared before the check, so a
    // later signal cannot reach this thread.
    CSProcess::installStopHandler();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        CSRef<CSThread> target(new CSThread());
        CSProcess::setStopTarget(target.get());
        raise(sig);
        CSProcess::setStopTarget(nullptr);
        EXPECT_TRUE(target->mustQuit()) << sig;
    }
    /* A peer that hangs up must not end the process. */
    raise(SIGPIPE);
}

TEST(CSProcessStop, WithoutATargetTheProcessEndsWithStatusOne) {
    // Runs in a child. The handler must end it with status 1, so _exit(0) runs only if the handler
    // failed to act.
    EXPECT_EXIT(
        {
            CSProcess::installStopHandler();
            CSProcess::setStopTarget(nullptr);
            raise(SIGTERM);
            _exit(0);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(CSProcessMisc, TimeStampHasTheLogFormat) {
    char stamp[CSProcess::TIME_STAMP_SIZE];
    CSProcess::timeStamp(stamp, sizeof(stamp));
    // Six digits, a space and a clock time.
    EXPECT_THAT(stamp, ::testing::MatchesRegex("[0-9]{6} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
    EXPECT_EQ(CSProcess::getProcessID(), (uint32_t)getpid());
}

TEST(CSProcessMisc, OnlyATerminalIsATerminal) {
    // A pipe is not a terminal, but the secondary side of a pseudo-terminal is. A null stream is
    // not a terminal either.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    FILE *piped = fdopen(pipeEnds[1], "w");
    ASSERT_NE(piped, nullptr);
    EXPECT_FALSE(CSProcess::isTerminal(piped));
    fclose(piped);
    close(pipeEnds[0]);

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    FILE *terminal = fopen(ptsname(master), "w");
    ASSERT_NE(terminal, nullptr);
    EXPECT_TRUE(CSProcess::isTerminal(terminal));
    fclose(terminal);
    close(master);
    EXPECT_FALSE(CSProcess::isTerminal(nullptr));
}

} // namespace
