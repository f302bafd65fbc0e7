/*
 * The README's quick start, run as written against a test server: its first
 * command block must start the demo server (scripts/run-demo.sh, on the port
 * the quick start uses), and every later block is run by bash in order, with
 * the demo's paths and port pointed at the test's server and this build's
 * programs. So the README cannot drift from the program.
 */
#include "e2e/MerqServer.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

namespace {

const char README[] = MERQ_SOURCE_DIR "/README.md";
const char DEMO_SCRIPT[] = "scripts/run-demo.sh";
const char DEMO_ADDRESS[] = "127.0.0.1:37655";
constexpr const char *INDENT = "    "; /* a command block's lines start with it */

/* The command blocks of the README's "## Quick start" section, each a list of lines without the indent. */
std::vector<std::vector<std::string>> quickStartBlocks() {
    std::ifstream in(README);
    std::vector<std::vector<std::string>> blocks;
    std::string line;
    bool inSection = false;
    bool inBlock = false; /* the previous line was a command */
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            if (inSection)
                break;
            inSection = line == "## Quick start";
            continue;
        }
        if (!inSection)
            continue;
        bool command = line.rfind(INDENT, 0) == 0;
        if (command && !inBlock)
            blocks.emplace_back();
        if (command)
            blocks.back().push_back(line.substr(4));
        inBlock = command;
    }
    return blocks;
}

std::string replaceAll(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

using ReadmeTest = MerqServer;

TEST_F(ReadmeTest, QuickStartRunsAsWritten) {
    std::vector<std::vector<std::string>> blocks = quickStartBlocks();
    ASSERT_GE(blocks.size(), 2u) << "no command blocks in the quick start of " << README;

    /* The server the quick start talks to is the demo: its script exists and serves the quick start's port.
     */
    ASSERT_EQ(blocks[0], std::vector<std::string>({DEMO_SCRIPT}));
    std::string script = std::string(MERQ_SOURCE_DIR) + "/" + DEMO_SCRIPT;
    struct stat info;
    ASSERT_EQ(stat(script.c_str(), &info), 0) << script;
    EXPECT_TRUE(info.st_mode & S_IXUSR) << script << " is not executable";
    std::string demo = readFile(script);
    EXPECT_THAT(demo, HasSubstr("DEMO_PORT=37655"));
    EXPECT_THAT(demo, HasSubstr("\"$work/password\""));

    mkdir((dir() + "/demo").c_str(), 0700);
    writeFile(dir() + "/demo/password", std::string(PASSWORD) + "\n");
    ASSERT_TRUE(start());

    std::string text = "set -euo pipefail\n";
    bool usesServer = false;
    for (size_t b = 1; b < blocks.size(); b++) {
        for (const std::string &command : blocks[b]) {
            /* This build tree already holds the client the quick start builds. */
            if (command.rfind("ninja ", 0) == 0) {
                EXPECT_THAT(command, ContainsRegex("^ninja -C build( .*)? merq-client$"));
                continue;
            }
            usesServer = usesServer || command.find(DEMO_ADDRESS) != std::string::npos;
            std::string line = replaceAll(command, DEMO_ADDRESS, "127.0.0.1:" + std::to_string(port()));
            line = replaceAll(line, "build/bin/", std::string(MERQ_BIN_DIR) + "/");
            line = replaceAll(line, "demo/", dir() + "/demo/");
            text += line + "\n";
        }
    }
    EXPECT_TRUE(usesServer) << "the quick start never names the demo server's address";
    writeFile(dir() + "/quickstart.sh", text);

    std::string command =
        "cd '" + dir() +
        "' && env -u MERQ_PASSWORD bash quickstart.sh </dev/null >quickstart.out 2>quickstart.err";
    int status = std::system(command.c_str());
    std::string out = readFile(dir() + "/quickstart.out");
    std::string err = readFile(dir() + "/quickstart.err");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text << "\n--- out:\n"
                                                               << out << "--- err:\n"
                                                               << err;

    EXPECT_THAT(out, ContainsRegex("bvp://[0-9]+:[0-9A-F]{16}@127\\.0\\.0\\.1:[0-9]+/repo1/\n"));
    EXPECT_THAT(out, ContainsRegex("Uploaded [^\n]* MD5 [0-9A-F]{32} verified by the server"));
    EXPECT_THAT(out, HasSubstr("\nidentical\n"));
    EXPECT_THAT(out, ContainsRegex("Deleted space [0-9]+\n"));
}

} // namespace
