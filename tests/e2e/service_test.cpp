#include "e2e/HttpClient.h"
#include "e2e/MerqServer.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

/* Bound for a notification that should arrive (milliseconds); a start under the sanitizers is slow. */
constexpr int NOTIFY_TIMEOUT_MS = 30000;
/* Bound for a whole service run (milliseconds). */
constexpr int SERVICE_RUN_MS = 60000;

const char FALLBACK_REPORT[] = "An error occurred while starting the Brimvault Personal Server service.\n"
                               "Check the Brimvault Personal Server error log for details.\n";
const char REPORT_HEADING[] = "Brimvault_PS: Brimvault Personal Server Error:\n";

/* The service manager's end of the notification socket: a datagram socket bound to a path. */
class NotifyListener {
public:
    explicit NotifyListener(const std::string &path) : myFD(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(bind(myFD, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0) << strerror(errno);
    }
    ~NotifyListener() { close(myFD); }

    /* The next notification, or "<none>" after the time-out. */
    std::string next(int timeoutMs = NOTIFY_TIMEOUT_MS) {
        pollfd ready = {myFD, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) != 1)
            return "<none>";
        char data[1024];
        ssize_t length = recv(myFD, data, sizeof(data), 0);
        return length < 0 ? "<error>" : std::string(data, (size_t)length);
    }

    /* Notifications up to and including the first that holds `text` (or until none comes). */
    std::vector<std::string> until(const std::string &text) {
        std::vector<std::string> seen;
        for (;;) {
            seen.push_back(next());
            if (seen.back() == "<none>" || seen.back().find(text) != std::string::npos)
                return seen;
        }
    }

private:
    int myFD;
};

std::string pending(const std::string &what, int checkpoint) {
    return std::string(what == "Stop" ? "STOPPING=1\n" : "") + "STATUS=" + what + " pending, checkpoint " +
           std::to_string(checkpoint) + "\nEXTEND_TIMEOUT_USEC=60000000";
}

/* The value of the first "Key=" line of a unit. */
std::string unitLine(const std::string &unit, const std::string &key) {
    size_t at = unit.find("\n" + key + "=");
    if (at == std::string::npos)
        return "<missing>";
    at += key.size() + 2;
    return unit.substr(at, unit.find('\n', at) - at);
}

/* A unit directory and a system-log file of the test; the service's environment is the test's. */
class ServiceTest : public MerqServer {
protected:
    void SetUp() override {
        MerqServer::SetUp();
        ASSERT_EQ(mkdir(unitDir().c_str(), 0700), 0) << strerror(errno);
        setenv("MERQ_UNIT_DIR", unitDir().c_str(), 1);
        setenv("MERQ_SYSLOG_FILE", syslogPath().c_str(), 1);
    }
    void TearDown() override {
        unsetenv("MERQ_UNIT_DIR");
        unsetenv("MERQ_SYSLOG_FILE");
        unsetenv("NOTIFY_SOCKET");
        MerqServer::TearDown();
    }

    std::string unitDir() const { return dir() + "/units"; }
    std::string unitPath() const { return unitDir() + "/Brimvault_PS.service"; }
    std::string syslogPath() const { return dir() + "/syslog"; }
    std::string notifyPath() const { return dir() + "/notify"; }
    /* The program as the running process sees itself. */
    static std::string program() { return std::filesystem::canonical(binary()).string(); }
    static std::string programDir() { return std::filesystem::path(program()).parent_path().string(); }
    static std::string startupLogPath() { return programDir() + "/NORVA_Startup.log"; }

    std::vector<std::string> serverArgs() const {
        return {"-c", configPath(), "-m", mimeTypesPath(), "-p", pidPath(), "-l", logPath()};
    }
    static std::vector<std::string> join(std::vector<std::string> head,
                                         const std::vector<std::string> &tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    }
};

TEST_F(ServiceTest, InstallWritesTheUnitWithoutTheDebugFlag) {
    const std::vector<std::string> commands[] = {
        {"install", "-d", "-c", configPath()},
        {"INSTALL", "-c", configPath(), "-D"},
    };
    for (const auto &args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        MerqRunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Service installed.\n");
        std::string unit = readFile(unitPath());
        EXPECT_EQ(unitLine(unit, "ExecStart"), program() + " S -c " + configPath());
        EXPECT_EQ(unitLine(unit, "WorkingDirectory"), programDir());
        EXPECT_EQ(unitLine(unit, "Type"), "notify");
        EXPECT_EQ(unitLine(unit, "WantedBy"), "multi-user.target");
        struct stat info;
        ASSERT_EQ(stat(unitPath().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0644u);
        std::filesystem::remove(unitPath());
    }
}

/* The service manager's own reader accepts what install writes, odd arguments included. */
TEST_F(ServiceTest, ServiceManagerAcceptsTheUnit) {
    if (system("command -v systemd-analyze >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    MerqRunResult r = run({"install", "-c", dir() + "/100% sure $HOME \"x\\y\".config"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string command = "systemd-analyze verify --man=no '" + unitPath() + "' >'" + dir() + "/verify' 2>&1";
    EXPECT_EQ(system(command.c_str()), 0) << readFile(dir() + "/verify");
}

TEST_F(ServiceTest, InstallNeverReplacesAnInstalledUnit) {
    ASSERT_EQ(run({"install", "-c", "first"}).status, 0);
    MerqRunResult r = run({"install", "-c", "second"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Installation failed, writing the unit file Error: 17.\n");
    EXPECT_THAT(unitLine(readFile(unitPath()), "ExecStart"), HasSubstr(" S -c first"));
}

TEST_F(ServiceTest, InstallIntoAMissingDirectoryFails) {
    setenv("MERQ_UNIT_DIR", (dir() + "/nowhere").c_str(), 1);
    MerqRunResult r = run({"install"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Installation failed, writing the unit file Error: 2.\n");
}

TEST_F(ServiceTest, RemoveDeletesTheUnitAndFailsWhenNoneIsInstalled) {
    ASSERT_EQ(run({"install"}).status, 0);
    MerqRunResult r = run({"Remove"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Service removed.\n");
    EXPECT_FALSE(fileExists(unitPath()));

    r = run({"remove"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Remove failed, removing the unit file Error: 2.\n");
}

/* packaging/Brimvault_PS.service is, below its comments, what install writes for /usr/local/bin. */
TEST_F(ServiceTest, PackagedUnitIsWhatInstallWrites) {
    MerqRunResult r =
        run({"install", "-c", "/usr/local/etc/brimvault/merq.config", "-m",
             "/usr/local/etc/brimvault/mime.types", "-l", "/var/log/merqd.log", "-p", "/run/merqd.pid"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string written = readFile(unitPath());
    for (size_t at; (at = written.find(programDir())) != std::string::npos;)
        written.replace(at, programDir().size(), "/usr/local/bin");

    std::string packaged = readFile(std::string(MERQ_SOURCE_DIR) + "/packaging/Brimvault_PS.service");
    while (packaged.rfind("#", 0) == 0)
        packaged.erase(0, packaged.find('\n') + 1);
    EXPECT_EQ(packaged, written);
}

TEST_F(ServiceTest, ServiceRunReportsReadyServesAndReportsTheStop) {
    writeConfig();
    NotifyListener manager(notifyPath());
    setenv("NOTIFY_SOCKET", notifyPath().c_str(), 1);
    MerqRunResult result;
    std::thread service([&] { result = run(join({"S"}, serverArgs()), SERVICE_RUN_MS); });

    std::vector<std::string> start = manager.until("READY=1");
    ASSERT_GE(start.size(), 2u);
    for (size_t i = 0; i + 1 < start.size(); i++)
        EXPECT_EQ(start[i], pending("Start", (int)i + 1));
    EXPECT_EQ(start.back(), "READY=1\nSTATUS=Running");

    HttpClient client(port());
    HttpReply reply;
    EXPECT_TRUE(client.connect());
    EXPECT_TRUE(client.request("GET /ping.xml HTTP/1.1\r\nHost: localhost\r\n\r\n", &reply))
        << client.error();
    EXPECT_EQ(reply.status, 200);
    client.close();
    EXPECT_FALSE(fileExists(startupLogPath())) << "the start-up log outlived the start";

    pid_t pid = (pid_t)atoi(readFile(pidPath()).c_str());
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    EXPECT_EQ(manager.next(), pending("Stop", 1));
    EXPECT_EQ(manager.next(), "STATUS=Stopped");
    service.join();

    EXPECT_EQ(result.status, 0);
    std::string log = logFileText();
    EXPECT_THAT(log, HasSubstr("Command line: Brimvault_PS -c " + configPath() + " "));
    EXPECT_THAT(log, HasSubstr("Brimvault Personal Server shutdown\n"));
    EXPECT_FALSE(fileExists(pidPath()));
    EXPECT_FALSE(fileExists(syslogPath())) << readFile(syslogPath());
}

TEST_F(ServiceTest, FailedStartsReportTheStartupLogToTheSystemLog) {
    writeConfig();
    std::string missing = dir() + "/missing.config";
    expectError("Cannot find configuration file");
    expectError("No such file or directory");
    const struct {
        std::string name;
        std::vector<std::string> args;
        std::string report;
    } cases[] = {
        {"missing configuration",
         {"-c", missing, "-p", pidPath(), "-l", logPath()},
         "Cannot find configuration file: '" + missing + "'\n"},
        {"missing configuration, other working directory",
         {"-w", dir(), "-c", missing, "-p", pidPath(), "-l", logPath()},
         "Cannot find configuration file: '" + missing + "'\n"},
        {"argument error", {"--bogus"}, "Error: unknown command line argument: --bogus\n"},
        {"process-ID file out of reach",
         {"-c", configPath(), "-m", mimeTypesPath(), "-p", dir() + "/no/merqd.pid", "-l", logPath()},
         FALLBACK_REPORT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(syslogPath());
        std::filesystem::remove(notifyPath());
        NotifyListener manager(notifyPath());
        setenv("NOTIFY_SOCKET", notifyPath().c_str(), 1);
        MerqRunResult r = run(join({"S"}, c.args), SERVICE_RUN_MS);
        EXPECT_EQ(r.status, 1);

        std::string report = readFile(syslogPath());
        EXPECT_THAT(report, StartsWith(REPORT_HEADING));
        EXPECT_THAT(report, HasSubstr(c.report));
        EXPECT_LE(report.size(), strlen(REPORT_HEADING) + 255 + 1);
        EXPECT_FALSE(fileExists(startupLogPath()));

        std::vector<std::string> seen = manager.until("STATUS=Stopped");
        EXPECT_EQ(seen.back(), "STATUS=Stopped");
        for (const std::string &notification : seen)
            EXPECT_THAT(notification, Not(HasSubstr("READY=1")));
    }
}

/* A notification address of no usable form: the service cannot be set up and says so. */
TEST_F(ServiceTest, UnusableNotificationAddressIsReportedAndNothingStarts) {
    writeConfig();
    setenv("NOTIFY_SOCKET", "relative/notify", 1);
    MerqRunResult r = run(join({"S"}, serverArgs()), SERVICE_RUN_MS);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(syslogPath()), "Brimvault_PS: Cannot start service, ERROR 22.\n");
    EXPECT_FALSE(fileExists(logPath()));
    EXPECT_FALSE(fileExists(startupLogPath()));
}

} // namespace
