/*
 * Checks the command-line parser `CSOptions`. Options are registered with a key, an optional short
 * letter, an optional long name, a value name and help text, with an optional default. `parse`
 * reads the arguments after `argv[0]` and reports each result through virtual callbacks, and
 * `printUsage` writes the help text. `RecordingOptions` turns every callback into one line of
 * text, so each case compares an exact sequence of events. Defaults are reported after all
 * arguments, and only for options that did not appear.
 */
#include "CSOptions.h"
#include "TestContext.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Keys handed to `addOption` and echoed back in the recorded events.
enum : uint32_t { HELP = 1, PORT = 2, PORTAL = 3, VERBOSE = 4, LEVEL = 5, NAME = 6 };

/* Records every callback as one line of text. */
class RecordingOptions : public CSOptions {
public:
    // `"[options]"` is printed after the program name on the usage line.
    RecordingOptions() : CSOptions("[options]") {
        addOption(HELP, 'h', "help", nullptr, "Show the help");
        addOption(PORT, 'p', "port", "port", "The port");
        /* "port" comes first and is a prefix of "portal": "--portal" never reaches this record. */
        addOption(PORTAL, 0, "portal", nullptr, "Unreachable by its long name");
        addOption(VERBOSE, 0, "verbose", nullptr, nullptr);
        addOption(LEVEL, 'l', "level", "n", "The level");
        setDefault(LEVEL, "3");
        // `NAME` has only the short form `-n`; `VERBOSE` has only a long form and no help text.
        addOption(NAME, 'n', nullptr, "name", nullptr);
    }

    void setOption(uint32_t key, const char *value) override {
        // Options without a value arrive with null, shown as `-`; values are quoted, so an empty
        // value shows as `''`.
        events.push_back("set " + std::to_string(key) + " " + (value ? "'" + std::string(value) + "'" : "-"));
    }
    void missingValue(uint32_t key, const char *argument) override {
        events.push_back("missing " + std::to_string(key) + " " + argument);
    }
    void unexpectedValue(uint32_t key, const char *argument, const char *value) override {
        events.push_back("unexpected " + std::to_string(key) + " " + argument + " '" + value + "'");
    }
    void duplicateOption(const char *argument) override {
        events.push_back(std::string("duplicate ") + argument);
    }
    void unknownArgument(const char *argument) override {
        events.push_back(std::string("unknown ") + argument);
    }

    std::vector<std::string> events;
};

// Inserts `"prog"` as `argv[0]` and uses a fresh parser, so no case sees another's state.
std::vector<std::string> parseEvents(std::vector<const char *> args) {
    args.insert(args.begin(), "prog");
    RecordingOptions options;
    options.parse((int)args.size(), args.data());
    return options.events;
}

struct ParseCase {
    const char *name;
    std::vector<const char *> args;
    std::vector<std::string> events;
};

// Traced cases: a long name must be followed by its end or `'='`, and the first matching prefix
// decides, so `"--portal"` fails on `"port"` without trying later records. An argument starting
// with `'-'` is never taken as a value. A flag leaves the next word alone. `"-l -h"` reports the
// missing value and suppresses the default, since the option counted as given. A repeated `-p`
// reports a duplicate but still consumes `"81"`.
const ParseCase PARSE_CASES[] = {
    {"nothing: only the default", {}, {"set 5 '3'"}},
    {"long value", {"--port=80"}, {"set 2 '80'", "set 5 '3'"}},
    {"long empty value", {"--port="}, {"set 2 ''", "set 5 '3'"}},
    {"value holds =", {"--port=a=b"}, {"set 2 'a=b'", "set 5 '3'"}},
    {"long without value", {"--port"}, {"missing 2 --port", "set 5 '3'"}},
    {"long value not wanted", {"--help=x"}, {"unexpected 1 --help=x 'x'", "set 5 '3'"}},
    {"long name continues", {"--portx"}, {"unknown --portx", "set 5 '3'"}},
    {"first prefix decides", {"--portal"}, {"unknown --portal", "set 5 '3'"}},
    {"long names are case-sensitive", {"--HELP"}, {"unknown --HELP", "set 5 '3'"}},
    {"long only option", {"--verbose"}, {"set 4 -", "set 5 '3'"}},
    {"second occurrence", {"--help", "--help"}, {"set 1 -", "duplicate --help", "set 5 '3'"}},
    {"short then long occurrence", {"-h", "--help"}, {"set 1 -", "duplicate --help", "set 5 '3'"}},
    {"duplicate still takes its value",
     {"-p", "80", "-p", "81"},
     {"set 2 '80'", "duplicate -p", "set 5 '3'"}},
    {"short value", {"-p", "80"}, {"set 2 '80'", "set 5 '3'"}},
    {"short empty value", {"-p", ""}, {"set 2 ''", "set 5 '3'"}},
    {"dash is not a value", {"-p", "-h"}, {"missing 2 -p", "set 1 -", "set 5 '3'"}},
    {"short value missing at the end", {"-p"}, {"missing 2 -p", "set 5 '3'"}},
    {"short without value leaves the next", {"-h", "80"}, {"set 1 -", "unknown 80", "set 5 '3'"}},
    {"short only option", {"-n", "x"}, {"set 6 'x'", "set 5 '3'"}},
    {"unknown letter", {"-x"}, {"unknown -x", "set 5 '3'"}},
    {"grouped letters", {"-hp"}, {"unknown -hp", "set 5 '3'"}},
    {"lone dash", {"-"}, {"unknown -", "set 5 '3'"}},
    {"lone two dashes", {"--"}, {"unknown --", "set 5 '3'"}},
    {"bare word", {"word"}, {"unknown word", "set 5 '3'"}},
    {"given option gets no default", {"--level=7"}, {"set 5 '7'"}},
    {"default after all arguments", {"-l", "-h"}, {"missing 5 -l", "set 1 -"}},
    {"errors do not stop parsing",
     {"--bogus", "-p", "1", "--help=x"},
     {"unknown --bogus", "set 2 '1'", "unexpected 1 --help=x 'x'", "set 5 '3'"}},
};

class CSOptionsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CSOptionsParse, ReportsThroughCallbacks) {
    EXPECT_EQ(parseEvents(GetParam().args), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(Cases, CSOptionsParse, ::testing::ValuesIn(PARSE_CASES),
                         [](const ::testing::TestParamInfo<ParseCase> &info) {
                             std::string name = info.param.name;
                             for (char &c : name)
                                 c = isalnum((unsigned char)c) ? c : '_';
                             return name;
                         });

// Presence is reset by each `parse`, so the second `"--help"` is not reported as a duplicate and
// the default appears again.
TEST(CSOptionsParseAgain, PresenceStartsOverWithEachParse) {
    RecordingOptions options;
    const char *args[] = {"prog", "--help"};
    options.parse(2, args);
    options.parse(2, args);
    EXPECT_EQ(options.events, (std::vector<std::string>{"set 1 -", "set 5 '3'", "set 1 -", "set 5 '3'"}));
}

// Parsing with only `argv[0]` sets the program name shown in the usage. `ftell` after writing
// gives the text's size; the string is sized to it and then trimmed to what `fread` actually
// returned.
std::string usageOf(CSOptions *options, const char *program) {
    const char *args[] = {program};
    options->parse(1, args);
    FILE *out = tmpfile();
    options->printUsage(out);
    std::string text(ftell(out), '\0');
    rewind(out);
    size_t read = fread(&text[0], 1, text.size(), out);
    fclose(out);
    text.resize(read);
    return text;
}

// Entries follow registration order, with their forms joined by `" | "`, short as `-x <v>` and
// long as `--name=<v>`. Help goes on an indented line (15 spaces) ending in a period, with `"
// (default: 3)"` before that period. An entry with neither help nor default gets no second line.
TEST(CSOptionsUsage, ListsEveryRecordWithItsForms) {
    RecordingOptions options;
    EXPECT_EQ(usageOf(&options, "/usr/local/bin/prog"), "Usage: prog [options]\n"
                                                        "-h | --help\n"
                                                        "               Show the help.\n"
                                                        "-p <port> | --port=<port>\n"
                                                        "               The port.\n"
                                                        "--portal\n"
                                                        "               Unreachable by its long name.\n"
                                                        "--verbose\n"
                                                        "-l <n> | --level=<n>\n"
                                                        "               The level (default: 3).\n"
                                                        "-n <name>\n");
}

TEST(CSOptionsUsage, ProgramNameLosesItsDirectories) {
    // Both `'/'` and `'\\'` count as separators; only the text after the last one is kept.
    for (const char *program : {"prog", "dir/prog", "C:\\bin\\prog", "a/b\\prog"}) {
        CSOptions options("x");
        EXPECT_EQ(usageOf(&options, program), "Usage: prog x\n") << program;
    }
}

TEST(CSOptionsUsage, WrapsAfterColumnSixtyAtWhiteSpace) {
    CSOptions options("options");
    /* 45 characters reach column 60; the break comes at the next blank, after "beyond". */
    options.addOption(1, 'a', nullptr, nullptr,
                      "123456789 123456789 123456789 123456789 12345beyond the edge");
    /* A line feed in the text starts an indented line; the default follows on the help's line. */
    options.addOption(2, 'b', nullptr, "v", "first\nsecond");
    options.setDefault(2, "d");
    /* A default alone is printed as the entry's text. */
    options.addOption(3, 'c', nullptr, "v", nullptr);
    options.setDefault(3, "only");
    // For `-c`, the default text begins with its own blank, giving 16 spaces before `"(default:
    // only)."`.
    EXPECT_EQ(usageOf(&options, "p"), "Usage: p options\n"
                                      "-a\n"
                                      "               123456789 123456789 123456789 123456789 12345beyond\n"
                                      "               the edge.\n"
                                      "-b <v>\n"
                                      "               first\n"
                                      "               second (default: d).\n"
                                      "-c <v>\n"
                                      "                (default: only).\n");
}

TEST(CSOptionsUsage, DefaultTextWrapsWithTheHelp) {
    CSOptions options("options");
    /* 44 characters end at column 59; " (default: ..." continues and breaks at its first blank past 60. */
    options.addOption(1, 'a', nullptr, "v", "123456789 123456789 123456789 123456789 1234");
    options.setDefault(1, "x");
    // The wrap falls at the blank after `"(default:"`, which is the first blank past column 60;
    // the closing `")."` follows the default on the continued line.
    EXPECT_EQ(usageOf(&options, "p"),
              "Usage: p options\n"
              "-a <v>\n"
              "               123456789 123456789 123456789 123456789 1234 (default:\n"
              "               x).\n");
}

} // namespace
