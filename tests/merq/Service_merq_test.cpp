/*
 * Checks two pieces of the service support: the unit text for the service manager, built from a
 * program path and its arguments, and the notifications a service status sends as its state
 * changes. Unit text comes from MERQService::newUnitText and is read back one "Key=" line at a
 * time, so each test compares a single setting. Status tests bind their own datagram socket in a
 * temporary directory and point the status's notifier at it. They read each report back with poll
 * and recv, and use a short wait to show that no report was sent.
 */
#include "Service_merq.h"

#include "CSThread.h"
#include "TestContext.h"
#include "dodaz/TempDirectory.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using ::testing::HasSubstr;

namespace {

/* Bound for a datagram that should arrive, and the wait that shows none came (milliseconds). */
constexpr int RECEIVE_TIMEOUT_MS = 5000;
constexpr int SILENCE_MS = 50;

// The CSRef holds the returned text only while it is copied into a std::string. Any exception from
// newUnitText passes through to the caller, which the control-character test catches with errorOf.
std::string unitText(const char *program, std::vector<const char *> args) {
    CSRef<CSString> text(MERQService::newUnitText(program, (int)args.size(), args.data()));
    return text->getCString();
}

/* The value of the first "Key=" line of the unit. */
std::string unitLine(const std::string &unit, const std::string &key) {
    // The key only matches right after a newline, so it must start a line: "\nStart=" never
    // matches inside "ExecStart=". The first line of the unit is never searched.
    size_t at = unit.find("\n" + key + "=");
    if (at == std::string::npos)
        return "<missing>";
    // Skips the newline, the key and the "=", so for "Type" the value starts 6 characters after
    // the match. If no newline follows, find gives npos and substr takes the rest of the text.
    at += key.size() + 2;
    return unit.substr(at, unit.find('\n', at) - at);
}

TEST(ServiceUnitTest, CarriesTheServiceAndBootSettings) {
    std::string unit = unitText("/opt/bv/merqd", {"-c", "/etc/bv.config"});
    EXPECT_THAT(unit, ::testing::StartsWith("[Unit]\nDescription=Brimvault Personal Server\n"));
    EXPECT_EQ(unitLine(unit, "Type"), "notify");
    // The command word S comes between the program and its arguments, and the working directory is
    // the program's own directory.
    EXPECT_EQ(unitLine(unit, "ExecStart"), "/opt/bv/merqd S -c /etc/bv.config");
    EXPECT_EQ(unitLine(unit, "WorkingDirectory"), "/opt/bv");
    EXPECT_THAT(unit, HasSubstr("\n[Install]\nWantedBy=multi-user.target\n"));
}

TEST(ServiceUnitTest, CommandLineKeepsEachArgumentWhole) {
    const struct {
        const char *program;
        std::vector<const char *> args;
        const char *execStart;
        const char *workingDirectory;
    } cases[] = {
        {"/opt/merqd", {}, "/opt/merqd S", "/opt"},
        {"/opt/merqd", {"-d", "-c", "f"}, "/opt/merqd S -c f", "/opt"},
        {"/opt/merqd", {"-c", "f", "-D"}, "/opt/merqd S -c f", "/opt"},
        {"/opt/merqd", {"--debug"}, "/opt/merqd S --debug", "/opt"},
        {"/merqd", {}, "/merqd S", "/"},
        {"/my dir/merqd", {"-c", "a b"}, "\"/my dir/merqd\" S -c \"a b\"", "/my dir"},
        {"/opt/merqd",
         {"say \"hi\"", "back\\slash", "it's"},
         "/opt/merqd S \"say \\\"hi\\\"\" \"back\\\\slash\" \"it's\"",
         "/opt"},
        {"/opt/merqd", {"", ";"}, "/opt/merqd S \"\" \";\"", "/opt"},
        {"/50%/merqd", {"$HOME", "100%"}, "/50%%/merqd S $$HOME 100%%", "/50%%"},
    };
    // "-d" and "-D" are dropped while "--debug" is kept. Paths and arguments with blanks, quotes,
    // backslashes, apostrophes, a semicolon or no text are double-quoted, with inner quotes and
    // backslashes escaped. "%" and "$" are doubled, so "/50%/merqd" gives "/50%%/merqd" and
    // "$HOME" gives "$$HOME". A program in the root gives "/" as its directory.
    for (const auto &c : cases) {
        std::string unit = unitText(c.program, c.args);
        SCOPED_TRACE(unit);
        EXPECT_EQ(unitLine(unit, "ExecStart"), c.execStart);
        EXPECT_EQ(unitLine(unit, "WorkingDirectory"), c.workingDirectory);
    }
}

TEST(ServiceUnitTest, ControlCharactersCannotAddSettings) {
    const struct {
        const char *program;
        const char *arg;
    } cases[] = {
        {"/opt/merqd", "x\nExecStartPre=/bin/evil"},
        {"/opt/merqd", "tab\there"},
        {"/opt/new\nline/merqd", "-c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        // A newline or tab in the program path or an argument could start or split a unit line, so
        // newUnitText must throw EINVAL instead of writing the text.
        EXPECT_EQ(errorOf([&] { unitText(c.program, {c.arg}); }), EINVAL);
    }
}

TEST(ServiceUnitTest, CommandsAreRecognisedInAnyCase) {
    // Case is ignored but the whole word must match. A longer word or a leading dash is no match,
    // and a null word gives false rather than an error.
    EXPECT_TRUE(MERQService::isCommand("install", "install"));
    EXPECT_TRUE(MERQService::isCommand("InStAlL", "install"));
    EXPECT_TRUE(MERQService::isCommand("s", "S"));
    EXPECT_FALSE(MERQService::isCommand("installer", "install"));
    EXPECT_FALSE(MERQService::isCommand("-S", "S"));
    EXPECT_FALSE(MERQService::isCommand(nullptr, "S"));
}

/* A status whose reports arrive at a socket of the test. */
class ServiceStatusTest : public TempDirectory {
protected:
    // The socket is bound at "notify" before the notifier is created for that path, so every
    // report the status sends is queued here in order. The path is copied with its terminating
    // zero.
    void SetUp() override {
        TempDirectory::SetUp();
        myFD = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = at("notify");
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(myFD, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0) << strerror(errno);
        myStatus.setNotifier(CSServiceNotifier::newNotifier(path.c_str()));
    }
    void TearDown() override {
        close(myFD);
        TempDirectory::TearDown();
    }

    /* The next report, or "<none>" when none arrives within `timeoutMs`. */
    std::string next(int timeoutMs = RECEIVE_TIMEOUT_MS) {
        // Any poll result other than one ready descriptor, whether a timeout or a failure, counts
        // as no report. One recv then reads a single datagram of up to 1024 bytes.
        pollfd ready = {myFD, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) != 1)
            return "<none>";
        char data[1024];
        ssize_t length = recv(myFD, data, sizeof(data), 0);
        return length < 0 ? "<error>" : std::string(data, (size_t)length);
    }

    // Only "Stop" starts with "STOPPING=1". Every pending text ends with a timeout extension of
    // 60000000 microseconds, which is 60 seconds.
    static std::string pending(const char *what, int checkpoint) {
        return std::string(what == std::string("Stop") ? "STOPPING=1\n" : "") + "STATUS=" + what +
               " pending, checkpoint " + std::to_string(checkpoint) + "\nEXTEND_TIMEOUT_USEC=60000000";
    }

    MERQServiceStatus myStatus;
    int myFD = -1;
};

TEST_F(ServiceStatusTest, StartCountsCheckpointsThenRunningResetsThem) {
    // Each report in a pending state raises the checkpoint, so two report calls and one
    // serverStatus(0) send checkpoints 1, 2 and 3 in that order.
    myStatus.setState(MERQ_SERVICE_START_PENDING);
    myStatus.report();
    myStatus.report();
    myStatus.serverStatus(0);
    EXPECT_EQ(next(), pending("Start", 1));
    EXPECT_EQ(next(), pending("Start", 2));
    EXPECT_EQ(next(), pending("Start", 3));

    // serverStatus(1) turns start pending into running, sends READY and sets the checkpoint back
    // to 0.
    myStatus.serverStatus(1);
    EXPECT_EQ(next(), "READY=1\nSTATUS=Running");
    EXPECT_EQ(myStatus.getState(), MERQ_SERVICE_RUNNING);
    EXPECT_EQ(myStatus.getCheckpoint(), 0u);

    /* Running is not pending: a starting report has nothing to say. */
    myStatus.serverStatus(0);
    EXPECT_EQ(next(SILENCE_MS), "<none>");
}

TEST_F(ServiceStatusTest, StopReportsStoppingAndTellsTheTargetToQuit) {
    CSRef<CSThread> target(new CSThread());
    myStatus.setState(MERQ_SERVICE_RUNNING);
    // stop asks the target thread to quit and also sends the first stop-pending report, with
    // checkpoint 1.
    myStatus.stop(target.get());
    EXPECT_TRUE(target->mustQuit());
    EXPECT_EQ(next(), pending("Stop", 1));
    EXPECT_EQ(myStatus.getState(), MERQ_SERVICE_STOP_PENDING);

    myStatus.setState(MERQ_SERVICE_STOPPED);
    myStatus.report();
    EXPECT_EQ(next(), "STATUS=Stopped");
    /* Once stopped, a late stop has nothing left to report. */
    myStatus.stop(target.get());
    EXPECT_EQ(next(SILENCE_MS), "<none>");
    EXPECT_EQ(myStatus.getState(), MERQ_SERVICE_STOPPED);
}

TEST_F(ServiceStatusTest, ServerStartingWhileStopPendingIsNotReportedAsReady) {
    myStatus.setState(MERQ_SERVICE_START_PENDING);
    // A null target is accepted; the state still moves to stop pending and is reported.
    myStatus.stop(nullptr);
    EXPECT_EQ(next(), pending("Stop", 1));
    // While a stop is pending, serverStatus(0) counts on with the stop checkpoint. serverStatus(1)
    // then sends nothing, so READY is never sent during a stop.
    myStatus.serverStatus(0);
    EXPECT_EQ(next(), pending("Stop", 2));
    myStatus.serverStatus(1);
    EXPECT_EQ(next(SILENCE_MS), "<none>");
}

TEST(ServiceStatusTextTest, EveryStateHasItsNotification) {
    const struct {
        MERQServiceState state;
        uint32_t checkpoint;
        const char *text;
    } cases[] = {
        {MERQ_SERVICE_STOPPED, 0, "STATUS=Stopped"},
        {MERQ_SERVICE_RUNNING, 0, "READY=1\nSTATUS=Running"},
        {MERQ_SERVICE_PAUSED, 0, "STATUS=Paused"},
        {MERQ_SERVICE_START_PENDING, 7, "STATUS=Start pending, checkpoint 7\nEXTEND_TIMEOUT_USEC=60000000"},
        {MERQ_SERVICE_STOP_PENDING, 2,
         "STOPPING=1\nSTATUS=Stop pending, checkpoint 2\nEXTEND_TIMEOUT_USEC=60000000"},
        {MERQ_SERVICE_PAUSE_PENDING, 1, "STATUS=Pause pending, checkpoint 1\nEXTEND_TIMEOUT_USEC=60000000"},
        {MERQ_SERVICE_CONTINUE_PENDING, 1,
         "STATUS=Continue pending, checkpoint 1\nEXTEND_TIMEOUT_USEC=60000000"},
    };
    // The text comes from newStatusText without any socket. Only the pending states show their
    // checkpoint and ask for more time.
    for (const auto &c : cases) {
        CSRef<CSString> text(MERQServiceStatus::newStatusText(c.state, c.checkpoint));
        EXPECT_STREQ(text->getCString(), c.text);
    }
}

} // namespace
