/*
 * Runs the server binary as a child process and checks its process-level behaviour: command-line
 * parsing and its error messages, the banner and shutdown lines, the process-ID file, the log
 * file, the stop signals and the permissions of created files. Tests use either the fixture's run,
 * a one-shot invocation that returns status, stdout and stderr, or its start and stop pair for a
 * server that keeps running. Started servers here count as ready once the process-ID file holds
 * the child's number, so no test waits on a network port. Tests that start a server stop it again
 * and expect exit status 0.
 */
#include "e2e/MerqServer.h"

#include <gmock/gmock.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

// The separator that opens the banner and precedes the shutdown line; sizeof counts the closing
// NUL, so sizeof(RULE) - 1 is its length.
const char RULE[] = "===========================================\n";

/* Until the network exists, "started" means the process-ID file holds the server's number. */
MerqStartOptions startedWhenPidWritten() {
    MerqStartOptions options;
    options.ready = MerqReady::PidFile;
    return options;
}

// Each word is followed by a space, so {"-d", "-c"} gives "-d -c " with a trailing space, as the
// "Command line:" check expects before its newline.
std::string joined(const std::vector<std::string> &words) {
    std::string line;
    for (const std::string &word : words)
        line += word + " ";
    return line;
}

// Forks a child that exits at once and reaps it, so the returned number names no live process.
pid_t deadProcess() {
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status;
    waitpid(child, &status, 0);
    return child;
}

using ProcessTest = MerqServer;

TEST_F(ProcessTest, VersionPrintsOneLineAndStartsNothing) {
    MerqRunResult r = run({"--version", "-p", pidPath(), "-l", logPath()});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, MatchesRegex("MERQ version: 1\\.0\\.0\\(Built [^)]+\\) : 64-bit\n"));
    EXPECT_EQ(r.err, "");
    // Printing the version neither writes a process-ID file nor opens the log.
    EXPECT_FALSE(fileExists(pidPath()));
    EXPECT_FALSE(fileExists(logPath()));
}

TEST_F(ProcessTest, HelpPrintsTheUsageListing) {
    MerqRunResult r = run({"--help", "-p", pidPath()});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, StartsWith("Usage: merqd options\n-h | --help\n               This help message.\n"));
    EXPECT_THAT(r.out,
                HasSubstr("-p <pid_file> | --pid-file=<pid_file>\n"
                          "               The server's process ID log file (default: ./merqd.pid).\n"));
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fileExists(pidPath()));
}

TEST_F(ProcessTest, CommandLineErrorsRefuseTheStart) {
    std::string file = dir() + "/plain-file";
    writeFile(file, "x");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--bogus"}, "Error: unknown command line argument: --bogus\n"},
        {{"--bogus", "--other"}, "Error: unknown command line argument: --bogus\n"},
        {{"-d", "-c"}, "Error: expected an value for command line argument: -c\n"},
        {{"--help=me"}, "Error: command line argument, '--help=me', does not require a value\n"},
        {{"-d", "-d"}, "Error: command line argument '-d', already specified\n"},
        {{"-d", "-w", dir() + "/nowhere"}, "Path does not exist: \"" + dir() + "/nowhere\".\n"},
        {{"-d", "-w", file}, "Path is not a directory: \"" + file + "\".\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        // The case's own arguments come first, so {"-d", "-d"} reaches the parser as a duplicate
        // before the -p and -l pair.
        args.insert(args.end(), {"-p", pidPath(), "-l", logPath()});
        MerqRunResult r = run(args);
        EXPECT_EQ(r.status, 1) << joined(c.args);
        EXPECT_EQ(r.err, c.err) << joined(c.args);
        EXPECT_EQ(r.out, "") << joined(c.args);
        EXPECT_FALSE(fileExists(pidPath())) << joined(c.args);
    }
}

TEST_F(ProcessTest, DebugRunLivesUntilSigterm) {
    MerqStartOptions options = startedWhenPidWritten();
    ASSERT_TRUE(start(options)) << output();
    std::string banner = output();
    EXPECT_THAT(banner, StartsWith(RULE));
    EXPECT_THAT(banner, HasSubstr("Command line: " + binary() + " " + joined(arguments(options)) + "\n"));
    std::string versionLine =
        banner.substr(sizeof(RULE) - 1, banner.find('\n', sizeof(RULE) - 1) + 2 - sizeof(RULE));
    EXPECT_THAT(versionLine,
                MatchesRegex("[0-9]{6} [0-9]{2}:[0-9]{2}:[0-9]{2} Brimvault Personal Server, version "
                             "1\\.0\\.044 \\(DODaz 1\\.0\\.0\\(Built [^)]+\\)\\)\n"));
    EXPECT_EQ(readFile(pidPath()), std::to_string(pid()));
    // In a debug run everything goes to the console, so no log file is created.
    EXPECT_FALSE(fileExists(logPath()));

    ASSERT_TRUE(stop());
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_THAT(output(),
                MatchesRegex("(.|\n)*\n" + std::string(RULE) +
                             "[0-9]{6} [0-9]{2}:[0-9]{2}:[0-9]{2} Brimvault Personal Server shutdown\n"));
    // A clean stop removes the process-ID file.
    EXPECT_FALSE(fileExists(pidPath()));
}

TEST_F(ProcessTest, EachStopSignalEndsTheRunCleanly) {
    // The signals run one after another, each start reusing the same process-ID file left free by
    // the previous stop.
    for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
        ASSERT_TRUE(start(startedWhenPidWritten())) << output();
        signal(sig);
        ASSERT_TRUE(waitExit(STOP_TIMEOUT_MS)) << sig;
        EXPECT_EQ(exitStatus(), 0) << sig;
        EXPECT_THAT(output(), HasSubstr("Brimvault Personal Server shutdown\n")) << sig;
        EXPECT_FALSE(fileExists(pidPath())) << sig;
    }
}

TEST_F(ProcessTest, WithoutDebugAllOutputGoesToTheLogFile) {
    MerqStartOptions options = startedWhenPidWritten();
    options.debug = false;
    ASSERT_TRUE(start(options)) << output();
    ASSERT_TRUE(stop());
    EXPECT_EQ(exitStatus(), 0);
    // Without debug nothing reaches stdout; the banner and the shutdown line land in the log file.
    EXPECT_EQ(output(), "");
    std::string log = logFileText();
    EXPECT_THAT(log, StartsWith(RULE));
    EXPECT_THAT(log, HasSubstr("Brimvault Personal Server shutdown\n"));

    /* A second run appends. */
    ASSERT_TRUE(start(options)) << logFileText();
    ASSERT_TRUE(stop());
    // The second run's log keeps the first run's text as its prefix and adds to it.
    EXPECT_THAT(logFileText(), StartsWith(log));
    EXPECT_GT(logFileText().size(), log.size());
}

TEST_F(ProcessTest, LogFileThatCannotBeOpenedRefusesTheStart) {
    std::string log = dir() + "/missing/merqd.log";
    MerqRunResult r = run({"-l", log, "-p", pidPath()});
    EXPECT_EQ(r.status, 1);
    // The errno value appears both after "Error" and in parentheses after its text.
    EXPECT_EQ(r.err, "Error " + std::to_string(ENOENT) + ": freopen(\"" + log +
                         "\", stdout) failed: No such file or directory (" + std::to_string(ENOENT) + ")\n");
    EXPECT_FALSE(fileExists(pidPath()));
}

TEST_F(ProcessTest, SecondServerIsRefusedWhileTheFirstRuns) {
    ASSERT_TRUE(start(startedWhenPidWritten())) << output();
    /* A relative name is shown with the current directory in front. */
    MerqRunResult r = run({"-d", "-p", "merqd.pid", "-l", logPath()});
    EXPECT_EQ(r.status, 1);
    // The relative name is resolved against dir(), so the refusal names the same file as
    // pidPath().
    EXPECT_EQ(r.err, "Error: MERQ may already be running, process ID: " + std::to_string(pid()) +
                         "\nIf this is not a MERQ process remove the '" + dir() +
                         "/merqd.pid' file and restart.\n");
    EXPECT_EQ(r.out, "");
    // The refused run leaves the first server running and its process-ID file unchanged.
    EXPECT_TRUE(isRunning());
    EXPECT_EQ(readFile(pidPath()), std::to_string(pid()));
    ASSERT_TRUE(stop());
    EXPECT_EQ(exitStatus(), 0);
}

TEST_F(ProcessTest, StaleProcessIDFileDoesNotBlockTheStart) {
    const std::string contents[] = {
        "",
        "0",
        "not a number",
        std::to_string(deadProcess()),
        /* A live process, but not a server: it does not hold the file's lock. */
        std::to_string(getpid()),
    };
    // Each stale content in turn must allow a start, and the file must be gone after the stop.
    for (const std::string &content : contents) {
        writeFile(pidPath(), content);
        ASSERT_TRUE(start(startedWhenPidWritten())) << "'" << content << "': " << output();
        ASSERT_TRUE(stop());
        EXPECT_EQ(exitStatus(), 0);
        EXPECT_FALSE(fileExists(pidPath()));
    }
}

TEST_F(ProcessTest, WorkingDirectoryAppliesToRelativeNames) {
    std::string work = dir() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    MerqStartOptions options = startedWhenPidWritten();
    /* The default "./merqd.pid" lands in the working directory. */
    options.passPidFile = false;
    options.readyPidFile = work + "/merqd.pid";
    options.workingDirectory = work;
    ASSERT_TRUE(start(options)) << output();
    EXPECT_FALSE(fileExists(pidPath()));
    ASSERT_TRUE(stop());
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_FALSE(fileExists(work + "/merqd.pid"));
}

TEST_F(ProcessTest, FilesAreCreatedForTheOwnerOnly) {
    MerqStartOptions options = startedWhenPidWritten();
    options.debug = false;
    ASSERT_TRUE(start(options)) << output();
    struct stat info;
    ASSERT_EQ(stat(pidPath().c_str(), &info), 0);
    // Masking with 077 keeps the group and other permission bits; zero means only the owner has
    // access.
    EXPECT_EQ(info.st_mode & 077, 0u);
    ASSERT_EQ(stat(logPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u);
    ASSERT_TRUE(stop());
}

} // namespace
