/*
 * Exercises the service support layer by what it does: a notifier that sends each state string to
 * a Unix socket address, helpers that create and remove unit files and find the program's own
 * path, a system log that can be sent to a file, the blocking and waiting of stop signals, and a
 * startup log that catches standard error while a server starts. The fixtures work in a temporary
 * directory from TempDirectory. errorOf gives the error number of a thrown failure, and 0 when the
 * call throws nothing. The startup log tests save the process's standard output and error and put
 * them back, since the log takes over standard error while it is open.
 */
#include "CSLog.h"
#include "CSService.h"
#include "CSThread.h"
#include "TestContext.h"
#include "dodaz/TempDirectory.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

/* Bound at least this long for a datagram that should arrive (milliseconds). */
constexpr int RECEIVE_TIMEOUT_MS = 5000;

/* A datagram socket of the test, bound to a path or (with a leading "@") an abstract name. */
class Receiver {
public:
    // The address is copied without its terminator. The length given to bind covers sun_family
    // plus the address characters only, so a path is bound by its exact length and every byte of
    // an abstract name counts.
    explicit Receiver(const std::string &address) : myFD(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un target{};
        target.sun_family = AF_UNIX;
        memcpy(target.sun_path, address.data(), address.size());
        // The leading "@" becomes the NUL that marks the abstract namespace, the same "@" form the
        // notifier accepts.
        if (address[0] == '@')
            target.sun_path[0] = '\0';
        socklen_t length = (socklen_t)(offsetof(sockaddr_un, sun_path) + address.size());
        EXPECT_EQ(bind(myFD, reinterpret_cast<sockaddr *>(&target), length), 0) << strerror(errno);
    }
    ~Receiver() { close(myFD); }

    /* The next datagram, or "<none>" after the time-out. */
    std::string next() {
        pollfd ready = {myFD, POLLIN, 0};
        if (poll(&ready, 1, RECEIVE_TIMEOUT_MS) != 1)
            return "<none>";
        char data[1024];
        // One recv returns exactly one datagram, so two notify calls must come back as two
        // separate strings.
        ssize_t length = recv(myFD, data, sizeof(data), 0);
        return length < 0 ? "<error>" : std::string(data, (size_t)length);
    }

private:
    int myFD;
};

using NotifierTest = TempDirectory;

TEST_F(NotifierTest, PathAndAbstractAddressesReceiveEachStateAsOneDatagram) {
    std::string abstract = "@merq-notify-test-" + std::to_string(getpid());
    for (const std::string &address : {at("notify"), abstract}) {
        SCOPED_TRACE(address);
        Receiver receiver(address);
        CSRef<CSServiceNotifier> notifier(CSServiceNotifier::newNotifier(address.c_str()));
        ASSERT_TRUE(notifier);
        EXPECT_TRUE(notifier->notify("STATUS=one"));
        EXPECT_TRUE(notifier->notify("READY=1\nSTATUS=two"));
        EXPECT_EQ(receiver.next(), "STATUS=one");
        EXPECT_EQ(receiver.next(), "READY=1\nSTATUS=two");
    }
}

TEST_F(NotifierTest, NoAddressMeansNoNotifier) {
    EXPECT_EQ(CSServiceNotifier::newNotifier(nullptr), nullptr);
    EXPECT_EQ(CSServiceNotifier::newNotifier(""), nullptr);
}

TEST_F(NotifierTest, AddressesOfAnotherFormOrTooLongAreRefused) {
    const struct {
        std::string address;
        int32_t error;
    } cases[] = {
        {"notify.sock", EINVAL},
        {"./notify.sock", EINVAL},
        {"/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'p'), ENAMETOOLONG},
        {"@" + std::string(sizeof(sockaddr_un::sun_path), 'a'), ENAMETOOLONG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(errorOf([&] { delete CSServiceNotifier::newNotifier(c.address.c_str()); }), c.error);
    }
}

TEST_F(NotifierTest, LongestAbstractNameFits) {
    std::string address = "@" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'm');
    // The first six name characters become a number from 100000 to 199999 taken from the pid, so
    // parallel runs use different names at the same length. For example, pid 4321 gives
    // "@104321mmm…".
    address.replace(1, 6, std::to_string(100000 + getpid() % 100000));
    Receiver receiver(address);
    CSRef<CSServiceNotifier> notifier(CSServiceNotifier::newNotifier(address.c_str()));
    EXPECT_TRUE(notifier->notify("READY=1"));
    EXPECT_EQ(receiver.next(), "READY=1");
}

TEST_F(NotifierTest, NobodyListeningIsReportedNotThrown) {
    CSRef<CSServiceNotifier> notifier(CSServiceNotifier::newNotifier(at("gone").c_str()));
    // With no socket bound at the path, notify returns false instead of throwing.
    EXPECT_FALSE(notifier->notify("READY=1"));
}

using UnitFileTest = TempDirectory;

TEST_F(UnitFileTest, CreatedReadableByAllWhateverTheMask) {
    // A mask of 077 would leave a plainly created file at 0600, so expecting 0644 shows that
    // createTextFile sets the permissions itself. The mask is restored before any assertion can
    // leave the test.
    mode_t old = umask(077);
    int32_t err = errorOf([&] { CSService::createTextFile(at("unit").c_str(), "[Unit]\n"); });
    umask(old);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(readFile("unit"), "[Unit]\n");
    struct stat info;
    ASSERT_EQ(stat(at("unit").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(UnitFileTest, ExistingFileIsNeitherReplacedNorTouched) {
    writeFile("unit", "old");
    // EEXIST with the old content kept means creation is exclusive, not truncate-and-write.
    EXPECT_EQ(errorOf([&] { CSService::createTextFile(at("unit").c_str(), "new"); }), EEXIST);
    EXPECT_EQ(readFile("unit"), "old");
}

TEST_F(UnitFileTest, RemovalReportsAMissingFile) {
    writeFile("unit", "x");
    EXPECT_EQ(errorOf([&] { CSService::removeFile(at("unit").c_str()); }), 0);
    EXPECT_FALSE(exists("unit"));
    EXPECT_EQ(errorOf([&] { CSService::removeFile(at("unit").c_str()); }), ENOENT);
    // A missing parent directory gives ENOENT; no directories are created.
    EXPECT_EQ(errorOf([&] { CSService::createTextFile(at("no/unit").c_str(), "x"); }), ENOENT);
}

TEST_F(UnitFileTest, ProgramPathIsThisAbsoluteProgram) {
    char path[CS_PATH_MAX];
    ASSERT_EQ(errorOf([&] { CSService::getProgramPath(path, sizeof(path)); }), 0);
    EXPECT_EQ(path[0], '/');
    EXPECT_THAT(path, EndsWith("/dodaz_CSService_test"));
    EXPECT_EQ(access(path, X_OK), 0);
    char small[8];
    // An 8-byte buffer cannot hold the absolute path, so the call is refused with ENAMETOOLONG.
    EXPECT_EQ(errorOf([&] { CSService::getProgramPath(small, sizeof(small)); }), ENAMETOOLONG);
}

TEST_F(UnitFileTest, SystemLogReportGoesToTheTestFileWhenNamed) {
    // Setting SYSLOG_FILE_VARIABLE sends systemLog output to that file. The variable is removed
    // before checking, so later tests log normally.
    setenv(CSService::SYSLOG_FILE_VARIABLE, at("syslog").c_str(), 1);
    CSService::systemLog("Ident", "first");
    CSService::systemLog("Ident", "second\nline\n");
    unsetenv(CSService::SYSLOG_FILE_VARIABLE);
    // Each report gets an "ident: " prefix. A newline is added when the text lacks one ("first")
    // but not doubled when it already ends with one ("second\nline\n").
    EXPECT_EQ(readFile("syslog"), "Ident: first\nIdent: second\nline\n");
}

/* Blocks the stop signals for itself only, then waits for one. */
class SignalWaiter : public CSThread {
public:
    // The signals are blocked inside this thread only, and myBlocked is set afterwards. The test
    // therefore never sends a stop signal before it is blocked; sent earlier, the signal's default
    // action could end the whole test process.
    uint32_t run() override {
        CSService::blockStopSignals();
        myBlocked = true;
        myReceived = CSService::waitStopSignal();
        return 0;
    }
    std::atomic<bool> myBlocked{false};
    std::atomic<int> myReceived{0};
};

TEST(StopSignalTest, EachStopSignalEndsTheWaitWithItsNumber) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        CSRef<SignalWaiter> waiter(new SignalWaiter());
        waiter->start();
        while (!waiter->myBlocked)
            sched_yield();
        // pthread_kill sends the signal to the waiter thread alone, and that thread takes it from
        // waitStopSignal.
        ASSERT_EQ(pthread_kill(waiter->getNativeThread(), sig), 0);
        waiter->join();
        EXPECT_EQ(waiter->myReceived, sig);
    }
}

TEST(StopSignalTest, InterruptEndsTheWaitAsATerm) {
    CSRef<SignalWaiter> waiter(new SignalWaiter());
    waiter->start();
    while (!waiter->myBlocked)
        sched_yield();
    // interruptStopWait wakes the waiter without a real signal, and waitStopSignal reports the
    // wake-up as SIGTERM.
    ASSERT_EQ(errorOf([&] { CSService::interruptStopWait(waiter.get()); }), 0);
    waiter->join();
    EXPECT_EQ(waiter->myReceived, SIGTERM);
}

/* Keeps the test program's standard output and error, and gives them back afterwards. */
class StartupLogTest : public TempDirectory {
protected:
    void SetUp() override {
        TempDirectory::SetUp();
        // Flushing before dup sends text already buffered by stdio to the real streams, not into a
        // later redirect.
        fflush(stdout);
        fflush(stderr);
        mySavedOut = dup(STDOUT_FILENO);
        mySavedErr = dup(STDERR_FILENO);
    }
    void TearDown() override {
        // The log is closed first because it holds standard error while open. The saved
        // descriptors are put back only after that.
        myLog.close();
        restoreOutput();
        dup2(mySavedErr, STDERR_FILENO);
        close(mySavedOut);
        close(mySavedErr);
        TempDirectory::TearDown();
    }

    /* Standard output back on the test's own (failure messages go there). */
    void restoreOutput() {
        // Flushing first makes text printed during the redirect land in the redirect file.
        fflush(stdout);
        dup2(mySavedOut, STDOUT_FILENO);
    }

    /* Points the descriptor at a new file of the test directory. */
    void redirect(int target, const std::string &name) {
        int fd = open(at(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        dup2(fd, target);
        close(fd);
    }

    std::string start() {
        char text[256];
        // readStart writes a NUL-terminated beginning of the log, here at most 255 characters.
        myLog.readStart(text, sizeof(text));
        return text;
    }

    CSStartupLog myLog;
    int mySavedOut = -1;
    int mySavedErr = -1;
};

TEST_F(StartupLogTest, CatchesStandardErrorAndCopiesLogLinesUntilClosed) {
    // The leftover text shows that open truncates an existing log.
    writeFile("startup.log", "left from an earlier run\n");
    redirect(STDOUT_FILENO, "stdout");
    myLog.open(at("startup.log").c_str());
    fputs("Error: unknown command line argument: --bogus\n", stderr);
    cs_log(CSLOG_ERROR, "Cannot find configuration file\n");
    std::string caught = start();
    myLog.close();
    fputs("after close\n", stderr);
    cs_log(CSLOG_NOTE, "logged after close\n");
    // Output is put back after the last write meant for the stdout file.
    restoreOutput();

    EXPECT_THAT(caught, Not(HasSubstr("earlier run")));
    EXPECT_THAT(caught, HasSubstr("Error: unknown command line argument: --bogus\n"));
    EXPECT_THAT(caught, EndsWith("[Error] Cannot find configuration file\n"));
    EXPECT_THAT(readFile("startup.log"), Not(HasSubstr("after close")));
    std::string out = readFile("stdout");
    EXPECT_THAT(out, HasSubstr("[Error] Cannot find configuration file\n"));
    EXPECT_THAT(out, HasSubstr("[Note] logged after close\n"));
}

/* The server joins standard error to its own log while it starts: the log lines must still arrive. */
TEST_F(StartupLogTest, KeepsLogLinesAfterStandardErrorWasTakenOverAndLeavesItThere) {
    ASSERT_EQ(errorOf([&] { myLog.open(at("startup.log").c_str()); }), 0);
    redirect(STDERR_FILENO, "server.log");
    fputs("to the server log\n", stderr);
    cs_log(CSLOG_ERROR, "the reason\n");
    EXPECT_THAT(start(), EndsWith("[Error] the reason\n"));
    // Once standard error points elsewhere, its text no longer reaches the startup log, but cs_log
    // lines still do.
    EXPECT_THAT(start(), Not(HasSubstr("to the server log")));

    // Closing does not take back standard error: text written afterwards still goes to server.log.
    myLog.close();
    fputs("still the server log\n", stderr);
    fflush(stderr);
    EXPECT_EQ(readFile("server.log"), "to the server log\nstill the server log\n");
}

TEST_F(StartupLogTest, ReadsOnlyTheStartAndDiscardRemovesTheFile) {
    ASSERT_EQ(errorOf([&] { myLog.open(at("startup.log").c_str()); }), 0);
    fputs(std::string(300, 'x').c_str(), stderr);
    char text[8];
    // With an 8-byte buffer, readStart returns 7 characters and uses the last byte for the
    // terminator.
    EXPECT_EQ(myLog.readStart(text, sizeof(text)), 7u);
    EXPECT_STREQ(text, "xxxxxxx");
    // discard both deletes the file and closes the log, so readStart afterwards yields 0.
    myLog.discard();
    EXPECT_FALSE(exists("startup.log"));
    EXPECT_FALSE(myLog.isOpen());
    EXPECT_EQ(myLog.readStart(text, sizeof(text)), 0u);
}

TEST_F(StartupLogTest, UnwritablePlaceIsAnError) {
    // A missing directory makes open fail with ENOENT. The log stays closed and standard error is
    // not taken over.
    EXPECT_EQ(errorOf([&] { myLog.open(at("missing/startup.log").c_str()); }), ENOENT);
    EXPECT_FALSE(myLog.isOpen());
    fputs("still the test's stream\n", stderr);
}

} // namespace
