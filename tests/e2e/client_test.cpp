/*
 * merq-client against the real server: a space is created, a 200 MiB file goes
 * up and comes back byte-identical, an upload and a download killed half-way
 * resume where they stopped, the MD5 check continues across requests when the
 * server's time for it is tiny, files are renamed, removed and appended to,
 * the space is deleted, and a wrong password or space key fails with the
 * server's own message. Bad command lines end with a usage line.
 */
#include "TestSupport.h"
#include "e2e/MerqServer.h"

#include <gmock/gmock.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

/* Runs build/bin/merq-client: to its end with its output captured, or in the background to be killed.
 * The environment is the test's own without MERQ_PASSWORD, plus what a test adds. */
struct ClientResult {
    int status = -1; /* exit status; 128 + signal when killed; -1 when it did not end in time */
    std::string out;
    std::string err;
};

class ClientRunner {
public:
    /* Bound of a run to its end (milliseconds). */
    static constexpr int RUN_TIMEOUT_MS = 300000;

    /* Output files go into `directory`. */
    explicit ClientRunner(const std::string &directory) : myDirectory(directory) {}

    static std::string binary();

    /* Runs merq-client with `args` (after the program name) to its end. */
    ClientResult run(const std::vector<std::string> &args, const std::vector<std::string> &environment = {},
                     int timeoutMs = RUN_TIMEOUT_MS);
    /* Starts merq-client in the background; the result is collected with finish(). */
    pid_t start(const std::vector<std::string> &args, const std::vector<std::string> &environment = {});
    /* Waits (bounded) for a started client; kills it when the time is up. */
    ClientResult finish(pid_t pid, int timeoutMs = RUN_TIMEOUT_MS);

private:
    std::string myDirectory;
    int myRuns = 0;
    std::vector<std::pair<pid_t, int>> myStarted; /* pid and its run number */
};

constexpr int POLL_MS = 5;       /* pause between two looks at a running client */
constexpr int EXEC_FAILED = 127; /* exit status of a child whose exec failed */
const char *const SANITIZER_MARKERS[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                         "WARNING: ThreadSanitizer", "runtime error:"};

std::string ClientRunner::binary() {
    return std::string(MERQ_BIN_DIR) + "/merq-client";
}

pid_t ClientRunner::start(const std::vector<std::string> &args, const std::vector<std::string> &environment) {
    int run = ++myRuns;
    std::string out = myDirectory + "/client-" + std::to_string(run) + ".out";
    std::string err = myDirectory + "/client-" + std::to_string(run) + ".err";

    std::vector<std::string> words = {binary()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> variables;
    for (char **e = environ; *e; e++) {
        if (strncmp(*e, "MERQ_PASSWORD=", 14) != 0)
            variables.push_back(*e);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char *> argv, envp;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    for (std::string &variable : variables)
        envp.push_back(&variable[0]);
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int outFD = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int errFD = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int nullFD = open("/dev/null", O_RDONLY);
        if (outFD < 0 || errFD < 0 || nullFD < 0)
            _exit(EXEC_FAILED);
        dup2(nullFD, 0);
        dup2(outFD, 1);
        dup2(errFD, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(EXEC_FAILED);
    }
    EXPECT_GT(pid, 0) << "fork failed";
    myStarted.emplace_back(pid, run);
    return pid;
}

ClientResult ClientRunner::finish(pid_t pid, int timeoutMs) {
    ClientResult result;
    int run = 0;
    for (auto &started : myStarted) {
        if (started.first == pid)
            run = started.second;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    if (ended == pid) {
        result.status = exitStatusOf(status);
    } else {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "merq-client did not end within " << timeoutMs << " ms";
    }
    result.out = readFile(myDirectory + "/client-" + std::to_string(run) + ".out");
    result.err = readFile(myDirectory + "/client-" + std::to_string(run) + ".err");
    for (const char *marker : SANITIZER_MARKERS)
        EXPECT_EQ(result.err.find(marker), std::string::npos) << result.err;
    return result;
}

ClientResult ClientRunner::run(const std::vector<std::string> &args,
                               const std::vector<std::string> &environment, int timeoutMs) {
    return finish(start(args, environment), timeoutMs);
}

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t BIG_FILE = 200 * MiB;     /* the large round trip */
constexpr uint64_t RESUME_FILE = 48 * MiB;   /* the interrupted transfers */
constexpr const char *SLOW_RATE = "12M";     /* bytes per second of a transfer that is killed half-way */
constexpr uint64_t KILL_AFTER = 6 * MiB;     /* bytes moved before the kill */
constexpr uint64_t ONE_PIECE_FILE = 1 * MiB; /* sent by put as one checked piece */
constexpr int GROW_TIMEOUT_MS = 60000;
constexpr size_t COMPARE_CHUNK = 1 << 20;

/* A file of pseudo-random bytes (xorshift), written in pieces. */
void makeFile(const std::string &path, uint64_t size, uint64_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<uint64_t> words(COMPARE_CHUNK / sizeof(uint64_t));
    uint64_t x = seed | 1;
    for (uint64_t written = 0; written < size;) {
        for (uint64_t &word : words) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        size_t n = (size_t)std::min<uint64_t>(COMPARE_CHUNK, size - written);
        out.write(reinterpret_cast<const char *>(words.data()), (std::streamsize)n);
        written += n;
    }
    ASSERT_TRUE(out.good()) << path;
}

bool sameContent(const std::string &a, const std::string &b) {
    std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
    if (!left || !right)
        return false;
    std::vector<char> x(COMPARE_CHUNK), y(COMPARE_CHUNK);
    for (;;) {
        left.read(x.data(), (std::streamsize)x.size());
        right.read(y.data(), (std::streamsize)y.size());
        if (left.gcount() != right.gcount() || memcmp(x.data(), y.data(), (size_t)left.gcount()) != 0)
            return false;
        if (left.gcount() == 0)
            return true;
    }
}

uint64_t fileSize(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (uint64_t)info.st_size : 0;
}

/* Waits (bounded) until the file holds at least `size` bytes or the process ended. */
bool waitForGrowth(const std::string &path, uint64_t size, pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GROW_TIMEOUT_MS);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fileSize(path) >= size)
            return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
    return false;
}

/* The number after "resumed at byte ", or 0. */
uint64_t resumedAt(const std::string &summary) {
    size_t at = summary.find("resumed at byte ");
    return at == std::string::npos ? 0 : std::stoull(summary.substr(at + 16));
}

class ClientTest : public MerqServer {
protected:
    void SetUp() override {
        MerqServer::SetUp();
        client = std::make_unique<ClientRunner>(dir());
        passwordFile = dir() + "/password";
        writeFile(passwordFile, std::string(PASSWORD) + "\n");
    }
    void TearDown() override {
        client.reset();
        MerqServer::TearDown();
    }

    std::string server() const { return "127.0.0.1:" + std::to_string(port()); }

    /* A new space's URL (the test fails when none comes). */
    std::string createSpace() {
        ClientResult r = client->run({"create-space", "--server", server(), "--password-file", passwordFile});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string url = r.out.substr(0, r.out.find('\n'));
        EXPECT_THAT(url, MatchesRegex("bvp://[0-9]+:[0-9A-F]{16}@127\\.0\\.0\\.1:[0-9]+/repo1/")) << r.out;
        return url;
    }

    /* The server's copy of a file of the space. */
    std::string remotePath(const std::string &url, const std::string &name) const {
        unsigned id = 0;
        sscanf(url.c_str(), "bvp://%u:", &id);
        return dataDir() + "/" + std::to_string(id) + "/" + name;
    }

    std::unique_ptr<ClientRunner> client;
    std::string passwordFile;
};

TEST_F(ClientTest, TwoHundredMebibytesGoUpAndComeBackIdentical) {
    ASSERT_TRUE(start());
    std::string url = createSpace();
    std::string local = dir() + "/big.bin";
    makeFile(local, BIG_FILE, 1);

    ClientResult put = client->run({"put", url, local, "dir/big.bin"});
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_THAT(put.out,
                MatchesRegex("Uploaded .*/big\\.bin to dir/big\\.bin: 209715200 bytes, 209715200 sent; MD5 "
                             "[0-9A-F]{32} verified by the server \\(1 check\\)\n"));
    EXPECT_EQ(put.err, "") << "no progress bar when standard error is no terminal";
    EXPECT_TRUE(sameContent(local, remotePath(url, "dir/big.bin")));

    std::string copy = dir() + "/copy.bin";
    ClientResult get = client->run({"get", url, "dir/big.bin", copy});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "Downloaded dir/big.bin to " + copy + ": 209715200 bytes, 209715200 received\n");
    EXPECT_TRUE(sameContent(local, copy));
    EXPECT_FALSE(fileExists(copy + ".part"));

    /* A second put of the same file finds it complete on the server: nothing is sent, the check still runs.
     */
    ClientResult again = client->run({"put", "--quiet", url, local, "dir/big.bin"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "");
}

TEST_F(ClientTest, AnInterruptedPutSendsOnlyTheRest) {
    ASSERT_TRUE(start());
    std::string url = createSpace();
    std::string local = dir() + "/data.bin";
    makeFile(local, RESUME_FILE, 2);
    std::string remote = remotePath(url, "data.bin");

    pid_t slow = client->start({"put", "--limit-rate", SLOW_RATE, "--piece-size", "8M", url, local});
    ASSERT_TRUE(waitForGrowth(remote, KILL_AFTER, slow)) << "the slow upload did not get going";
    kill(slow, SIGKILL);
    ClientResult killed = client->finish(slow);
    ASSERT_EQ(killed.status, 128 + SIGKILL);

    ClientResult resumed = client->run({"put", url, local});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    uint64_t from = resumedAt(resumed.out);
    EXPECT_GE(from, KILL_AFTER) << resumed.out;
    EXPECT_LT(from, RESUME_FILE) << resumed.out;
    EXPECT_THAT(resumed.out,
                HasSubstr(", " + std::to_string(RESUME_FILE - from) + " sent, resumed at byte "));
    EXPECT_THAT(resumed.out, HasSubstr("verified by the server"));
    EXPECT_TRUE(sameContent(local, remote));
}

TEST_F(ClientTest, AnInterruptedGetContinuesItsPartialFile) {
    ASSERT_TRUE(start());
    std::string url = createSpace();
    std::string local = dir() + "/data.bin";
    makeFile(local, RESUME_FILE, 3);
    ASSERT_EQ(client->run({"put", "--quiet", url, local}).status, 0);

    std::string copy = dir() + "/copy.bin";
    pid_t slow = client->start({"get", "--limit-rate", SLOW_RATE, url, "data.bin", copy});
    ASSERT_TRUE(waitForGrowth(copy + ".part", KILL_AFTER, slow)) << "the slow download did not get going";
    kill(slow, SIGKILL);
    ASSERT_EQ(client->finish(slow).status, 128 + SIGKILL);
    EXPECT_FALSE(fileExists(copy)) << "an unfinished download never takes the target's name";

    ClientResult resumed = client->run({"get", url, "data.bin", copy});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    uint64_t from = resumedAt(resumed.out);
    EXPECT_GE(from, KILL_AFTER) << resumed.out;
    EXPECT_THAT(resumed.out, HasSubstr(std::to_string(RESUME_FILE - from) + " received, resumed at byte "));
    EXPECT_TRUE(sameContent(local, copy));
    EXPECT_FALSE(fileExists(copy + ".part"));
}

TEST_F(ClientTest, ATinyVerifyTimeOutIsCarriedThroughByRepeatedChecks) {
    addConfigLine("put-verify-timeout = 1");
    ASSERT_TRUE(start());
    std::string url = createSpace();
    std::string local = dir() + "/data.bin";
    makeFile(local, 32 * MiB, 4);

    ClientResult put = client->run({"put", url, local});
    ASSERT_EQ(put.status, 0) << put.err;
    unsigned checks = 0;
    size_t at = put.out.find("verified by the server (");
    ASSERT_NE(at, std::string::npos) << put.out;
    sscanf(put.out.c_str() + at, "verified by the server (%u", &checks);
    EXPECT_GT(checks, 1u) << "a 1 ms check cannot hash 32 MiB at once: " << put.out;
    EXPECT_TRUE(sameContent(local, remotePath(url, "data.bin")));

    /* A small file goes in one request that carries its digest, so the server hashes the body as it
     * arrives and has nothing left to read back: one check, however short its time. */
    std::string small = dir() + "/small.bin";
    makeFile(small, ONE_PIECE_FILE, 5);
    ClientResult one = client->run({"put", url, small});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_THAT(one.out, HasSubstr("verified by the server (1 check)"));
    EXPECT_TRUE(sameContent(small, remotePath(url, "small.bin")));
}

TEST_F(ClientTest, FilesAreRenamedRemovedAndAppendedToThenTheSpaceIsDeleted) {
    ASSERT_TRUE(start());
    std::string url = createSpace();
    std::string local = dir() + "/note.txt";
    writeFile(local, "a small note\n");
    ASSERT_EQ(client->run({"put", "-q", url, local, "notes/a.txt"}).status, 0);

    ClientResult mv = client->run({"mv", url, "notes/a.txt", "b.txt"});
    EXPECT_EQ(mv.status, 0) << mv.err;
    EXPECT_EQ(mv.out, "Renamed notes/a.txt to b.txt\n");
    EXPECT_FALSE(fileExists(remotePath(url, "notes/a.txt")));
    EXPECT_EQ(readFile(remotePath(url, "notes/b.txt")), "a small note\n");

    ClientResult rm = client->run({"rm", url, "notes/b.txt"});
    EXPECT_EQ(rm.status, 0) << rm.err;
    EXPECT_EQ(rm.out, "Removed notes/b.txt\n");
    EXPECT_FALSE(fileExists(remotePath(url, "notes/b.txt")));
    ClientResult again = client->run({"rm", url, "notes/b.txt"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "notes/b.txt was not there (already removed)\n");

    /* Records of bytes above 127 make the checksum's arithmetic shift count. */
    std::string payload = "\xC3\xA9t\xC3\xA9 \xFF\xFE log line";
    writeFile(dir() + "/payload", payload);
    ClientResult first = client->run({"append", url, "log/app.log", "first record"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "Appended a record of 12 bytes to log/app.log\n");
    ClientResult second = client->run({"append", url, "log/app.log", "--file", dir() + "/payload"});
    EXPECT_EQ(second.status, 0) << second.err;
    std::string log = readFile(remotePath(url, "log/app.log"));
    ASSERT_EQ(log.size(), (10 + 12 + 32) + (10 + payload.size() + 32));
    EXPECT_EQ(log.substr(0, 4), "\xFA\x01\xAB\x02");
    EXPECT_EQ(log.substr(10, 12), "first record");
    EXPECT_EQ(log.substr(54 + 10, payload.size()), payload);

    ClientResult deleted = client->run({"delete-space", url});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_THAT(deleted.out, MatchesRegex("Deleted space [0-9]+\n"));
    ClientResult refused = client->run({"put", url, local});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err,
                MatchesRegex("merq-client: put: HTTP 503 Service Unavailable, error -25013: Space [0-9]+ "
                             "has been disabled\n"));
}

TEST_F(ClientTest, WrongPasswordOrSpaceKeyFailWithTheServersMessage) {
    ASSERT_TRUE(start());
    writeFile(dir() + "/wrong", "not the password\n");
    ClientResult create =
        client->run({"create-space", "--server", server(), "--password-file", dir() + "/wrong"});
    EXPECT_EQ(create.status, 1);
    EXPECT_EQ(create.out, "");
    EXPECT_EQ(create.err,
              "merq-client: create-space: HTTP 200 OK, error -25104: AES decode error- curruption "
              "detected\n");
    ClientResult ping = client->run({"ping", "--server", server()}, {"MERQ_PASSWORD=not the password"});
    EXPECT_EQ(ping.status, 1);
    EXPECT_THAT(ping.err, HasSubstr("error -25104"));

    std::string url = createSpace();
    std::string wrongKey = url;
    size_t key = wrongKey.find(':', 6) + 1;
    wrongKey[key] = wrongKey[key] == '0' ? '1' : '0';
    std::string local = dir() + "/f.txt";
    makeFile(local, 4 * MiB, 5);
    expectError("Access Denied: P1KeyCode");
    ClientResult put = client->run({"put", wrongKey, local});
    EXPECT_EQ(put.status, 1);
    EXPECT_THAT(put.err,
                MatchesRegex("merq-client: put: HTTP 403 Forbidden, error -25012: Access Denied: P1KeyCode "
                             "\\([0-9A-F]{32}\\) incorrect\n"));
    EXPECT_EQ(fileSize(remotePath(url, "f.txt")), 0u) << "a refused upload writes nothing";

    ClientResult rm = client->run({"rm", wrongKey, "f.txt"});
    EXPECT_EQ(rm.status, 1);
    EXPECT_THAT(rm.err, HasSubstr("Access Denied: P1KeyCode"));
}

TEST_F(ClientTest, PingAndStatisticsWithAndWithoutPassword) {
    ASSERT_TRUE(start());
    ClientResult ping = client->run({"ping", "--server", server()});
    EXPECT_EQ(ping.status, 0) << ping.err;
    EXPECT_EQ(ping.out, "Ping OK from " + server() + "\n");
    ClientResult checked =
        client->run({"ping", "--server", server()}, {std::string("MERQ_PASSWORD=") + PASSWORD});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out, "Ping OK from " + server() + " (password accepted)\n");

    std::string url = createSpace();
    std::string local = dir() + "/f.bin";
    makeFile(local, 1000, 6);
    ASSERT_EQ(client->run({"put", "-q", url, local}).status, 0);
    ClientResult stats = client->run({"stats", url});
    EXPECT_EQ(stats.status, 0) << stats.err;
    EXPECT_THAT(stats.out,
                MatchesRegex("space [0-9]+: status 0, repository 1000 bytes used, limit 1073741824\n"));
    ClientResult listed =
        client->run({"stats", "--server", server(), "--password-file", passwordFile, "1", "99"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_THAT(listed.out, HasSubstr("space 99: status 4, "));
}

TEST_F(ClientTest, BadCommandLinesGiveAUsageLineAndNoServerIsNeeded) {
    const struct {
        std::vector<std::string> args;
        const char *problem;
    } cases[] = {
        {{}, "Usage: merq-client COMMAND"},
        {{"fly"}, "unknown command: fly"},
        {{"put"}, "too few arguments"},
        {{"put", "bvp://1:0011223344556677@h:1/r/", "a", "b", "c"}, "unexpected argument: c"},
        {{"put", "--bogus", "x", "y"}, "unknown option --bogus"},
        {{"put", "--limit-rate", "fast", "x", "y"}, "--limit-rate needs a byte count"},
        {{"put", "--timeout=-1", "x", "y"}, "--timeout needs a number"},
        {{"get", "-q", "-q", "x", "y"}, "given twice"},
        {{"get", "http://example.org/", "y"}, "Bad space URL"},
        {{"get", "bvp://1:0011223344556677@h:1/r/", "a b"}, "Bad file name"},
        {{"rm", "bvp://1:0011223344556677@h:1/r/", "../x"}, "Bad file name"},
        {{"create-space"}, "--server is required"},
        {{"create-space", "--server", "h:1", "--password", "a", "--password-file", "b"}, "either --password"},
        {{"create-space", "--server", "h:1"}, "the server password is needed"},
        {{"create-space", "--server", "bad host:1", "--password", "x"}, "Bad server address"},
        {{"append", "bvp://1:0011223344556677@h:1/r/", "log"}, "either as TEXT or with --file"},
        {{"stats", "--server", "h:1", "x"}, "not a space number: x"},
    };
    for (const auto &c : cases) {
        ClientResult r = client->run(c.args);
        std::string line;
        for (const std::string &arg : c.args)
            line += arg + " ";
        EXPECT_EQ(r.status, 2) << line << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.problem)) << line;
        EXPECT_THAT(r.err, HasSubstr("Usage: merq-client")) << line;
        EXPECT_EQ(r.out, "") << line;
    }
    for (const char *command :
         {"ping", "create-space", "stats", "put", "get", "rm", "mv", "delete-space", "append"}) {
        ClientResult help = client->run({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_THAT(help.out, StartsWith(std::string("Usage: merq-client ") + command + " ")) << command;
        EXPECT_EQ(help.err, "") << command;
    }
}

TEST_F(ClientTest, AnUnreachableServerIsOneLineOnStandardError) {
    ClientResult r =
        client->run({"get", "bvp://1:0011223344556677@127.0.0.1:" + std::to_string(port()) + "/repo1/", "f",
                     dir() + "/f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith("merq-client: get: "));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

} // namespace
