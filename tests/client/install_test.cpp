/*
 * `cmake --install` of this build tree into a temporary prefix puts the
 * programs, the sample configuration, the MIME table and the service unit in
 * their places, and the installed programs run.
 */
#include "dodaz/TempDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace {

using InstallTest = TempDirectory;

std::string sourceFile(const std::string &name) {
    std::ifstream in(std::string(MERQ_SOURCE_DIR) + "/packaging/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int shell(const std::string &command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(InstallTest, AnyPrefixGetsProgramsConfigurationAndServiceUnit) {
    std::string buildTree = std::filesystem::path(MERQ_BIN_DIR).parent_path().string();
    std::string prefix = at("prefix");
    ASSERT_EQ(
        shell("cmake --install '" + buildTree + "' --prefix '" + prefix + "' >'" + at("log") + "' 2>&1"), 0)
        << readFile("log");
    for (const char *file : {"bin/merqd", "bin/merq-md5pwd", "bin/merq-client", "etc/brimvault/merq.config",
                             "etc/brimvault/mime.types", "lib/systemd/system/Brimvault_PS.service"})
        EXPECT_TRUE(exists("prefix/" + std::string(file))) << file;
    for (const char *file : {"merq.config", "mime.types"})
        EXPECT_EQ(readFile("prefix/etc/brimvault/" + std::string(file)), sourceFile(file)) << file;
    EXPECT_EQ(shell("'" + prefix + "/bin/merq-client' --help >/dev/null"), 0);
    EXPECT_EQ(shell("echo secret | '" + prefix + "/bin/merq-md5pwd' >'" + at("md5") + "'"), 0);
    EXPECT_EQ(readFile("md5"), "5EBE2294ECD0E0F08EAB7690D2A6EE69\n");
}

} // namespace
