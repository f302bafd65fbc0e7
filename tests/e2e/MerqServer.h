/*
 * Test fixture that runs the real merqd. SetUp makes a temporary repository
 * (a data directory with an empty "space-db"), picks a free loopback port and
 * prepares "mime.types"; start() writes "merq.config" (a known password's MD5,
 * 1G, the data directory, the port, and any lines the test added) and starts
 * merqd in its own process group with its output captured, waiting (bounded)
 * until it is ready or has exited. run() runs another merqd to its end.
 *
 * TearDown stops a server still running, then fails the test when any output
 * or log holds an "[Error]" line that the test did not declare with
 * expectError(), or a sanitizer report. The directory is removed unless the
 * test failed (then its path is printed).
 *
 * Thread-safety: none; one test thread uses a fixture.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>
#include <vector>

/* How start() knows that the server is up. */
enum class MerqReady {
    Port,    /* the server port accepts a connection */
    LogLine, /* the output or log holds MerqStartOptions::readyText */
    PidFile, /* the process-ID file (MerqStartOptions::readyPidFile) holds the server's number */
    None,    /* right after the process was created */
};

struct MerqStartOptions {
    MerqReady ready = MerqReady::Port;
    std::string readyText;
    std::string readyPidFile;     /* empty: pidPath() */
    bool debug = true;            /* -d: output on the captured console */
    bool passConfig = true;       /* -c <dir>/merq.config */
    bool passMimeTypes = true;    /* -m <dir>/mime.types */
    bool passPidFile = true;      /* -p <dir>/merqd.pid */
    bool passLogFile = true;      /* -l <dir>/merqd.log */
    std::string workingDirectory; /* -w when not empty */
    std::vector<std::string> extraArgs;
    int timeoutMs = 30000;
};

/* The end of a merqd that run() ran to completion. */
struct MerqRunResult {
    int status = -1; /* exit status; 128 + signal when killed; -1 when it did not end */
    std::string out;
    std::string err;
};

class MerqServer : public ::testing::Test {
public:
    static constexpr const char *PASSWORD = "secret";
    /* MD5 of PASSWORD in hexadecimal, as "server-password" expects it. */
    static constexpr const char *PASSWORD_MD5 = "5EBE2294ECD0E0F08EAB7690D2A6EE69";
    /* How long stop() and TearDown wait for the server to end (milliseconds). */
    static constexpr int STOP_TIMEOUT_MS = 20000;
    /* Default bound of run() (milliseconds). */
    static constexpr int RUN_TIMEOUT_MS = 30000;

protected:
    void SetUp() override;
    void TearDown() override;

    /* A line for "merq.config", written by the next start(). */
    void addConfigLine(const std::string &line) { myConfigLines.push_back(line); }
    /* Writes "merq.config" now (start() does it too). */
    void writeConfig();

    /* Starts merqd; true when it became ready before the time-out. */
    bool start(const MerqStartOptions &options = MerqStartOptions());
    /* SIGTERM and a bounded wait; true when the server ended. */
    bool stop(int timeoutMs = STOP_TIMEOUT_MS);
    /* Sends `sig` to the running server. */
    void signal(int sig);
    /* Waits (bounded) for the server to end; true when it has. */
    bool waitExit(int timeoutMs);
    bool isRunning();
    /* The exit status of the ended server (as MerqRunResult::status). */
    int exitStatus() const { return myStatus; }
    pid_t pid() const { return myPid; }

    /* Runs merqd with `args` (after the program name) in the directory, to its end. */
    MerqRunResult run(const std::vector<std::string> &args, int timeoutMs = RUN_TIMEOUT_MS);
    /* The arguments start() passes for `options`. */
    std::vector<std::string> arguments(const MerqStartOptions &options) const;

    /* The server's captured standard output and error. */
    std::string output() const;
    /* The log file's text ("" when absent). */
    std::string logFileText() const;
    /* Both of the above. */
    std::string logText() const { return output() + logFileText(); }
    /* Waits (bounded) until the output or log holds `text`. */
    bool waitForText(const std::string &text, int timeoutMs);
    /* An "[Error]" line holding `fragment` does not fail the test. */
    void expectError(const std::string &fragment) { myExpectedErrors.push_back(fragment); }

    const std::string &dir() const { return myDir; }
    const std::string &dataDir() const { return myDataDir; }
    std::string configPath() const { return myDir + "/merq.config"; }
    std::string mimeTypesPath() const { return myDir + "/mime.types"; }
    std::string pidPath() const { return myDir + "/merqd.pid"; }
    std::string logPath() const { return myDir + "/merqd.log"; }
    int port() const { return myPort; }
    static std::string binary();

    static std::string readFile(const std::string &path);
    static void writeFile(const std::string &path, const std::string &text);
    static bool fileExists(const std::string &path);

private:
    pid_t spawn(const std::vector<std::string> &args, const std::string &outPath, const std::string &errPath);
    bool waitReady(const MerqStartOptions &options);
    bool portAccepts() const;
    void checkTexts();

    std::string myDir;
    std::string myDataDir;
    int myPort = 0;
    std::vector<std::string> myConfigLines;
    std::vector<std::string> myExpectedErrors;
    std::vector<std::string> myOutputs; /* every captured output file, for the checks */
    std::string myOutputPath;
    pid_t myPid = -1;
    int myStatus = -1;
    int myRuns = 0;
};
