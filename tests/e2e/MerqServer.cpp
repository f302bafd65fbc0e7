/*
 * Implements the merqd end-to-end fixture. SetUp builds a fresh directory with a data directory,
 * an empty space-db and a mime.types file, and picks a port; start() writes the config, forks
 * merqd through spawn() and polls in waitReady(); stop(), waitExit() and isRunning() reap it with
 * waitpid and keep its exit status. run() spawns a separate merqd with its own output files and
 * waits for it. Each output file spawn() is given lands in myOutputs, which TearDown's
 * checkTexts() scans together with the log for sanitizer reports and undeclared "[Error]" lines.
 */
#include "e2e/MerqServer.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

/* Pause between two looks at a starting or ending process (milliseconds). */
constexpr int POLL_MS = 10;
/* Exit status of a child whose exec failed. */
constexpr int EXEC_FAILED = 127;

// Substrings that mark a sanitizer report in a captured line; each matching line adds a failure.
const char *const SANITIZER_MARKERS[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                         "WARNING: ThreadSanitizer", "runtime error:"};

// Fallback mime.types, used when the packaged file is absent from the source tree.
const char SMALL_MIME_TYPES[] = "text/plain txt text\n"
                                "text/html html htm\n"
                                "application/octet-stream bin\n"
                                "image/jpeg jpg jpeg\n";

// Steady clock, so deadlines are not moved by changes to the wall clock.
int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

std::string MerqServer::binary() {
    return std::string(MERQ_BIN_DIR) + "/merqd";
}

std::string MerqServer::readFile(const std::string &path) {
    // The qualified call reaches the global readFile rather than recursing into this static member
    // of the same name.
    return ::readFile(path);
}

void MerqServer::writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // An ASSERT in a void helper only returns from this helper; the caller carries on.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

bool MerqServer::fileExists(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

void MerqServer::SetUp() {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/merq-e2e-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, null-terminated copy of the
    // pattern.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    ASSERT_NE(mkdtemp(name.data()), nullptr) << strerror(errno);
    /* Resolved, so that it reads as the server's getcwd() would show it. */
    myDir = std::filesystem::canonical(name.data()).string();
    myDataDir = myDir + "/data";
    ASSERT_EQ(mkdir(myDataDir.c_str(), 0700), 0) << strerror(errno);
    writeFile(myDataDir + "/space-db", "");

    std::string packaged = std::string(MERQ_SOURCE_DIR) + "/packaging/mime.types";
    // The packaged table is preferred; the small one keeps the tests running where it is missing.
    writeFile(mimeTypesPath(), fileExists(packaged) ? readFile(packaged) : SMALL_MIME_TYPES);

    myPort = freeLoopbackPort();
    ASSERT_NE(myPort, 0) << "no free loopback port";
    ASSERT_TRUE(fileExists(binary())) << binary() << " is missing";
}

void MerqServer::TearDown() {
    // The server is stopped before the scan so its last output is written; a stop that needed
    // SIGKILL fails the test.
    if (isRunning() && !stop())
        ADD_FAILURE() << "merqd did not stop within " << STOP_TIMEOUT_MS << " ms; killed";
    checkTexts();
    // On failure the directory is kept so its files can be inspected.
    if (HasFailure()) {
        printf("[ merqd   ] files kept in %s\n", myDir.c_str());
    } else if (!myDir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(myDir, ignored);
    }
}

void MerqServer::writeConfig() {
    // The fixed lines come first, then the test's own lines in the order they were added.
    std::string text = std::string("server-password = ") + PASSWORD_MD5 + "\n" + "repository-size = 1G\n" +
                       "repository-data = " + myDataDir + "\n" + "server-port = " + std::to_string(myPort) +
                       "\n";
    for (const std::string &line : myConfigLines)
        text += line + "\n";
    writeFile(configPath(), text);
}

std::vector<std::string> MerqServer::arguments(const MerqStartOptions &options) const {
    // Options map to flags in a fixed order with extraArgs last; the defaults give -d -c
    // <dir>/merq.config -m <dir>/mime.types -p <dir>/merqd.pid -l <dir>/merqd.log.
    std::vector<std::string> args;
    if (options.debug)
        args.push_back("-d");
    if (options.passConfig)
        args.insert(args.end(), {"-c", configPath()});
    if (options.passMimeTypes)
        args.insert(args.end(), {"-m", mimeTypesPath()});
    if (options.passPidFile)
        args.insert(args.end(), {"-p", pidPath()});
    if (options.passLogFile)
        args.insert(args.end(), {"-l", logPath()});
    if (!options.workingDirectory.empty())
        args.insert(args.end(), {"-w", options.workingDirectory});
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
    return args;
}

/* The child runs in the test directory, in a process group of its own, its output in files. */
pid_t MerqServer::spawn(const std::vector<std::string> &args, const std::string &outPath,
                        const std::string &errPath) {
    std::string program = binary();
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    // The null entry ends argv as execv requires; the pointers stay valid because program and args
    // live until execv.
    argv.push_back(nullptr);

    // Flushed before fork so buffered test output is not written twice, once by each process.
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        // Parent and child both call setpgid so the group exists whichever runs first; stop() and
        // run() kill the whole group through a negative pid.
        setpgid(0, 0);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // When both paths are equal one descriptor serves both streams, so output and errors
        // interleave in one file in the order written.
        int err = errPath == outPath ? out : open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // A failure before exec ends the child with EXEC_FAILED; _exit skips the parent's atexit
        // handlers and its copied stdio buffers.
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0 ||
            chdir(myDir.c_str()) != 0)
            _exit(EXEC_FAILED);
        execv(program.c_str(), argv.data());
        _exit(EXEC_FAILED);
    }
    if (child > 0)
        setpgid(child, child);
    // Recorded for checkTexts(), which scans these files at TearDown.
    myOutputs.push_back(outPath);
    if (errPath != outPath)
        myOutputs.push_back(errPath);
    return child;
}

bool MerqServer::start(const MerqStartOptions &options) {
    if (isRunning()) {
        ADD_FAILURE() << "merqd is already running";
        return false;
    }
    writeConfig();
    // myRuns is shared with run(), so after one run() the next start writes merqd-2.out.
    myOutputPath = myDir + "/merqd-" + std::to_string(++myRuns) + ".out";
    // Stays -1 until isRunning() reaps the process.
    myStatus = -1;
    myPid = spawn(arguments(options), myOutputPath, myOutputPath);
    if (myPid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return false;
    }
    return waitReady(options);
}

bool MerqServer::waitReady(const MerqStartOptions &options) {
    int64_t deadline = nowMs() + options.timeoutMs;
    std::string expectedPid = std::to_string(myPid);
    std::string pidFile = options.readyPidFile.empty() ? pidPath() : options.readyPidFile;
    for (;;) {
        // The readiness sign is checked before the exit test, so a sign the server left just
        // before ending still counts.
        switch (options.ready) {
        case MerqReady::None:
            return true;
        case MerqReady::Port:
            if (portAccepts())
                return true;
            break;
        case MerqReady::LogLine:
            if (logText().find(options.readyText) != std::string::npos)
                return true;
            break;
        case MerqReady::PidFile:
            // Exact comparison: the file must hold only the decimal pid.
            if (readFile(pidFile) == expectedPid)
                return true;
            break;
        }
        if (!isRunning() || nowMs() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
}

bool MerqServer::portAccepts() const {
    // A new connection attempt on each poll; a refused connect means the server is not listening
    // yet.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)myPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    close(fd);
    return accepted;
}

bool MerqServer::isRunning() {
    if (myPid <= 0)
        return false;
    int status = 0;
    // WNOHANG makes this a non-blocking look; once the child is reaped myPid becomes -1, so later
    // calls return false without waitpid.
    pid_t ended = waitpid(myPid, &status, WNOHANG);
    if (ended == 0)
        return true;
    // A waitpid error (-1) leaves the status as it was, but the process is still treated as gone.
    if (ended == myPid)
        myStatus = exitStatusOf(status);
    myPid = -1;
    return false;
}

bool MerqServer::waitExit(int timeoutMs) {
    int64_t deadline = nowMs() + timeoutMs;
    while (isRunning()) {
        if (nowMs() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
    return true;
}

void MerqServer::signal(int sig) {
    if (myPid > 0)
        kill(myPid, sig);
}

bool MerqServer::stop(int timeoutMs) {
    if (!isRunning())
        return true;
    pid_t group = myPid;
    signal(SIGTERM);
    if (waitExit(timeoutMs))
        return true;
    // The negative pid reaches the whole group spawn() created, so processes merqd started die
    // with it; the result is false even if this works.
    kill(-group, SIGKILL);
    waitExit(timeoutMs);
    return false;
}

MerqRunResult MerqServer::run(const std::vector<std::string> &args, int timeoutMs) {
    MerqRunResult result;
    std::string base = myDir + "/run-" + std::to_string(++myRuns);
    // Separate files for the two streams, e.g. run-3.out and run-3.err.
    pid_t child = spawn(args, base + ".out", base + ".err");
    if (child < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return result;
    }
    int64_t deadline = nowMs() + timeoutMs;
    int status = 0;
    for (;;) {
        pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) {
            result.status = exitStatusOf(status);
            break;
        }
        // A waitpid error is handled like the time-out; result.status then stays -1.
        if (ended < 0 || nowMs() > deadline) {
            ADD_FAILURE() << "merqd run did not end within " << timeoutMs << " ms; killed";
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
    result.out = readFile(base + ".out");
    result.err = readFile(base + ".err");
    return result;
}

std::string MerqServer::output() const {
    // An empty path means start() has not been called.
    return myOutputPath.empty() ? std::string() : readFile(myOutputPath);
}

std::string MerqServer::logFileText() const {
    return readFile(logPath());
}

bool MerqServer::waitForText(const std::string &text, int timeoutMs) {
    int64_t deadline = nowMs() + timeoutMs;
    while (logText().find(text) == std::string::npos) {
        if (nowMs() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
    return true;
}

void MerqServer::checkTexts() {
    // Copied so the log path is added without growing myOutputs on each call.
    std::vector<std::string> sources = myOutputs;
    sources.push_back(logPath());
    for (const std::string &source : sources) {
        std::istringstream lines(readFile(source));
        std::string line;
        while (std::getline(lines, line)) {
            for (const char *marker : SANITIZER_MARKERS) {
                if (line.find(marker) != std::string::npos)
                    ADD_FAILURE() << "sanitizer report in " << source << ": " << line;
            }
            // Lines without "[Error]" need no more checks; the rest pass only when they contain a
            // fragment given to expectError().
            if (line.find("[Error]") == std::string::npos)
                continue;
            bool expected = false;
            for (const std::string &fragment : myExpectedErrors)
                expected = expected || line.find(fragment) != std::string::npos;
            if (!expected)
                ADD_FAILURE() << "unexpected error in " << source << ": " << line;
        }
    }
}
