#include "merq_daemon.h"
#include "config_merq.h"
#include "TestContext.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string textOf(FILE *file) {
    std::string text(ftell(file), '\0');
    rewind(file);
    text.resize(fread(&text[0], 1, text.size(), file));
    return text;
}

/* One parse of the server's command line, with its printed texts. */
struct Parsed {
    MERQRunSettings settings;
    std::string out;
    std::string err;
    bool done = false;
    bool failed = false;
};

Parsed parseLine(std::vector<const char *> args) {
    args.insert(args.begin(), "/opt/merq/bin/merqd");
    Parsed parsed;
    FILE *out = tmpfile();
    FILE *err = tmpfile();
    {
        MERQOptions options(&parsed.settings, out, err);
        options.parse((int)args.size(), args.data());
        parsed.done = options.isDone();
        parsed.failed = options.isFailed();
    }
    parsed.out = textOf(out);
    parsed.err = textOf(err);
    fclose(out);
    fclose(err);
    return parsed;
}

std::string orNull(const char *text) {
    return text ? text : "(null)";
}

TEST(MERQOptionsTest, DefaultsApplyWhenNothingIsGiven) {
    Parsed p = parseLine({});
    EXPECT_FALSE(p.done);
    EXPECT_EQ(p.out + p.err, "");
    EXPECT_FALSE(p.settings.debug);
    EXPECT_EQ(p.settings.restoreMode, MERQ_RESTORE_NONE);
    EXPECT_EQ(orNull(p.settings.configFile), "./merq.config");
    EXPECT_EQ(orNull(p.settings.logFile), "./merqd.log");
    EXPECT_EQ(orNull(p.settings.pidFile), "./merqd.pid");
    EXPECT_EQ(orNull(p.settings.mimeTypesFile), "./mime.types");
    EXPECT_EQ(p.settings.workingDirectory, nullptr);
}

TEST(MERQOptionsTest, ShortAndLongFormsSetTheirSettings) {
    Parsed shortForms =
        parseLine({"-d", "-c", "a.cfg", "-l", "a.log", "-p", "a.pid", "-m", "a.mt", "-w", "/a"});
    Parsed longForms = parseLine({"--debug", "--config-file=a.cfg", "--log-file=a.log", "--pid-file=a.pid",
                                  "--mime-types-file=a.mt", "--working-directory=/a", "--restored"});
    for (const Parsed *p : {&shortForms, &longForms}) {
        EXPECT_FALSE(p->done);
        EXPECT_TRUE(p->settings.debug);
        EXPECT_EQ(orNull(p->settings.configFile), "a.cfg");
        EXPECT_EQ(orNull(p->settings.logFile), "a.log");
        EXPECT_EQ(orNull(p->settings.pidFile), "a.pid");
        EXPECT_EQ(orNull(p->settings.mimeTypesFile), "a.mt");
        EXPECT_EQ(orNull(p->settings.workingDirectory), "/a");
    }
    EXPECT_EQ(longForms.settings.restoreMode, MERQ_RESTORE_RESTORED);
}

TEST(MERQOptionsTest, TraceAndVerboseSetTheSharedFlags) {
    SystemParameters::setTrace(false);
    SystemParameters::setVerbose(false);
    parseLine({"-t", "--verbose"});
    EXPECT_TRUE(SystemParameters::isTrace());
    EXPECT_TRUE(SystemParameters::isVerbose());
    SystemParameters::setTrace(false);
    SystemParameters::setVerbose(false);
}

struct ErrorCase {
    std::vector<const char *> args;
    const char *err;
};

TEST(MERQOptionsTest, OnlyTheFirstArgumentErrorIsPrintedAndNothingStarts) {
    const ErrorCase cases[] = {
        {{"--bogus"}, "Error: unknown command line argument: --bogus\n"},
        {{"merq.config"}, "Error: unknown command line argument: merq.config\n"},
        {{"-c"}, "Error: expected an value for command line argument: -c\n"},
        {{"--log-file"}, "Error: expected an value for command line argument: --log-file\n"},
        {{"-p", "-d"}, "Error: expected an value for command line argument: -p\n"},
        {{"--debug=yes"}, "Error: command line argument, '--debug=yes', does not require a value\n"},
        {{"-d", "--debug"}, "Error: command line argument '--debug', already specified\n"},
        {{"--bogus", "-c", "--debug=1"}, "Error: unknown command line argument: --bogus\n"},
        /* After an error, help prints nothing. */
        {{"-x", "--help"}, "Error: unknown command line argument: -x\n"},
    };
    for (const ErrorCase &c : cases) {
        Parsed p = parseLine(c.args);
        EXPECT_EQ(p.err, c.err) << c.args[0];
        EXPECT_EQ(p.out, "") << c.args[0];
        EXPECT_TRUE(p.done && p.failed) << c.args[0];
        /* Defaults are not applied once the run is done. */
        EXPECT_EQ(p.settings.pidFile, nullptr) << c.args[0];
    }
}

TEST(MERQOptionsTest, VersionPrintsOneLineAndEndsTheRun) {
    for (auto args : {std::vector<const char *>{"-v"}, {"--version", "--help"}, {"--version", "--bogus"}}) {
        Parsed p = parseLine(args);
        EXPECT_TRUE(p.done);
        EXPECT_FALSE(p.failed);
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(p.out, std::string("MERQ version: ") + cs_version() + " : " +
                             std::to_string(8 * sizeof(void *)) + "-bit\n");
    }
    EXPECT_THAT(parseLine({"-v"}).out,
                ::testing::MatchesRegex("MERQ version: 1\\.0\\.0\\(Built .+\\) : 64-bit\n"));
}

TEST(MERQOptionsTest, HelpPrintsTheWholeListing) {
    Parsed p = parseLine({"--help", "--version"});
    EXPECT_TRUE(p.done);
    EXPECT_FALSE(p.failed);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.out, "Usage: merqd options\n"
                     "-h | --help\n"
                     "               This help message.\n"
                     "-d | --debug\n"
                     "               Debug mode: the output is sent to the console\n"
                     "               (stdout), instead of the log file.\n"
                     "-p <pid_file> | --pid-file=<pid_file>\n"
                     "               The server's process ID log file (default: ./merqd.pid).\n"
                     "-v | --version\n"
                     "               Display version information.\n"
                     "-t | --trace-on\n"
                     "               Write a trace of calls to the server to the log\n"
                     "               file.\n"
                     "-c <config_file> | --config-file=<config_file>\n"
                     "               The server's configuration file which contains\n"
                     "               the system parameters (default: ./merq.config).\n"
                     "-l <log_file> | --log-file=<log_file>\n"
                     "               The server's message and error log file (default:\n"
                     "               ./merqd.log).\n"
                     "-m <mime_types_file> | --mime-types-file=<mime_types_file>\n"
                     "               A text file containing the mapping between MIME\n"
                     "               types and file extensions (default: ./mime.types).\n"
                     "-w <working_directory> | --working-directory=<working_directory>\n"
                     "               The server's working directory.\n"
                     "--verbose\n"
                     "               Verbose loging: logs all errors, etc. and includes\n"
                     "               stack traces.\n"
                     "--restored\n"
                     "               This flag indicates that the repository data has\n"
                     "               been restored. It initiates recovery for all spaces\n"
                     "               before client are allowed to connect.\n");
}

} // namespace
