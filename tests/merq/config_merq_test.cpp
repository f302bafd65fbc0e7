#include "CSException.h"
#include "CSLog.h"
#include "CSString.h"
#include "CSThread.h"
#include "TestContext.h"
#include "TestSupport.h"
#include "config_merq.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

const char VALID_PASSWORD[] = "0123456789abcdefABCDEF0123456789";

void setProperty(const char *name, const std::string &value) {
    MERQProperties properties;
    properties.setProperty(CSString::newString(name), CSString::newString(value.c_str()));
}

/* A temporary directory, emptied parameters, and quiet flags for every test. */
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/config_merq_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        myDir = pattern;
        SystemParameters::setDefaults();
    }
    void TearDown() override {
        SystemParameters::setVerbose(false);
        SystemParameters::setTrace(false);
        fs::remove_all(myDir);
    }

    fs::path myDir;
};

struct PropertyCase {
    const char *name;
    std::string value; /* "@" stands for the test's temporary directory */
    const char *error; /* null: accepted */
    std::string (*stored)();
    std::string expected; /* "@" as above */
};

void PrintTo(const PropertyCase &c, std::ostream *os) {
    *os << c.name << " = '" << c.value << "'";
}

std::string withDir(std::string text, const fs::path &dir) {
    size_t at = text.find('@');
    return at == std::string::npos ? text : text.replace(at, 1, dir.string());
}

std::string port() {
    return std::to_string(SystemParameters::getServerPort());
}
std::string size() {
    return std::to_string(SystemParameters::getRepositorySize()) + " " +
           SystemParameters::getRepositorySizeText();
}
std::string name() {
    return SystemParameters::getRepositoryName();
}
std::string data() {
    return SystemParameters::getRepositoryData();
}
std::string password() {
    return SystemParameters::getServerPassword();
}
std::string host() {
    return SystemParameters::getServerHost();
}
std::string flags() {
    return std::string(SystemParameters::isVerbose() ? "verbose" : "-") +
           (CSException::isVerbose() ? "+" : "-") + (SystemParameters::isTrace() ? "trace" : "-") +
           (SystemParameters::getStoreSpaceTitles() ? "titles" : "-");
}
std::string timeouts() {
    return std::to_string(SystemParameters::getConnectionTimeout()) + " " +
           std::to_string(SystemParameters::getPutVerifyTimeout());
}
std::string numbers() {
    return std::to_string(SystemParameters::getPollInterval()) + " " +
           std::to_string(SystemParameters::getMaximumConnections()) + " " +
           std::to_string(SystemParameters::getConnectionLimit());
}

const std::string NAME_39(39, 'n');
const std::string NAME_40(40, 'n');
const std::string LONG_HOST(150, 'h');

class SetPropertyTest : public ConfigTest, public ::testing::WithParamInterface<PropertyCase> {};

TEST_P(SetPropertyTest, ValidatesAndStores) {
    const PropertyCase &c = GetParam();
    std::string value = withDir(c.value, myDir);
    std::string message;
    int32_t code = errorOf([&] { setProperty(c.name, value); }, &message);
    if (c.error) {
        EXPECT_EQ(message, withDir(c.error, myDir));
        EXPECT_EQ(code, CS_ERR_GENERIC);
    } else {
        EXPECT_EQ(message, "");
    }
    EXPECT_EQ(c.stored(), withDir(c.expected, myDir));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetPropertyTest,
    ::testing::Values(
        PropertyCase{"server-port", "0", "Invalid port (server-port) number: 0", port, "37655"},
        PropertyCase{"server-port", "65536", "Invalid port (server-port) number: 65536", port, "37655"},
        PropertyCase{"server-port", "abc", "Invalid port (server-port) number: abc", port, "37655"},
        PropertyCase{"server-port", "99999999999", "Invalid port (server-port) number: 99999999999", port,
                     "37655"},
        PropertyCase{"server-port", "65535", nullptr, port, "65535"},
        PropertyCase{"SERVER-PORT", "8080", nullptr, port, "8080"},
        PropertyCase{"server-port", "", nullptr, port, "37655"},
        PropertyCase{"repository-size", "10M", nullptr, size, "10485760 10M"},
        PropertyCase{"repository-size", "9.99M",
                     "Repository size (repository-size), 9.99M, is less than 10MB", size, "0 "},
        PropertyCase{"repository-size", "10MB", nullptr, size, "10485760 10MB"},
        PropertyCase{"repository-size", "10 mb", nullptr, size, "10485760 10 mb"},
        PropertyCase{"repository-size", "1G", nullptr, size, "1073741824 1G"},
        PropertyCase{"repository-size", "10X", "Invalid repository size (repository-size): 10X", size, "0 "},
        PropertyCase{"repository-size", "10B", "Invalid repository size (repository-size): 10B", size, "0 "},
        PropertyCase{"repository-size", "0", "Repository size (repository-size), 0, is less than 10MB", size,
                     "0 "},
        PropertyCase{"repository-size", "", "Repository size (repository-size) not specified", size, "0 "},
        PropertyCase{"repository-name", NAME_40,
                     "Repository name (repository-name) to long, 39 characters allowed", name, "repo1"},
        PropertyCase{"repository-name", NAME_39, nullptr, name, NAME_39},
        PropertyCase{"repository-name", "my-repo_2", nullptr, name, "my-repo_2"},
        PropertyCase{
            "repository-name", "my.repo",
            "Repository name (repository-name) 'my.repo', contains invalid character, allowed a-z, A-Z, "
            "0-9, _",
            name, "repo1"},
        PropertyCase{"Repository-Name", "", nullptr, name, "repo1"},
        PropertyCase{"VERBOSE", "YES", nullptr, flags, "verbose+--"},
        PropertyCase{"trace-on", "True", nullptr, flags, "--trace-"},
        PropertyCase{"store-space-titles", "yes", nullptr, flags, "---titles"},
        PropertyCase{"store-space-titles", "1", nullptr, flags, "----"},
        PropertyCase{"connection-timeout", "5s",
                     "Connection timeout (connection-timeout) value is invalid: 5s", timeouts,
                     "120000 100000"},
        PropertyCase{"connection-timeout", "-1",
                     "Connection timeout (connection-timeout) value is invalid: -1", timeouts,
                     "120000 100000"},
        PropertyCase{"connection-timeout", "4294967296",
                     "Connection timeout (connection-timeout) value is invalid: 4294967296", timeouts,
                     "120000 100000"},
        PropertyCase{"connection-timeout", "", nullptr, timeouts, "0 100000"},
        PropertyCase{"connection-timeout", "4294967295", nullptr, timeouts, "4294967295 100000"},
        PropertyCase{"put-verify-timeout", "1 000",
                     "Put verification timeout (put-verify-timeout) value is invalid: 1 000", timeouts,
                     "120000 100000"},
        PropertyCase{"put-verify-timeout", "", nullptr, timeouts, "120000 0"},
        PropertyCase{"poll-interval", "45", nullptr, numbers, "45 20 20"},
        PropertyCase{"maximum-connections", "5", nullptr, numbers, "30 5 5"},
        PropertyCase{"repository-data", "@/", nullptr, data, "@"},
        PropertyCase{"repository-data", "@/missing",
                     "Repository path (repository-path) does not exist: @/missing", data, "./data"},
        PropertyCase{"server-password", "", "Server password (server-password) not specified", password, ""},
        PropertyCase{"server-password", "0123456789abcdef0123456789abcde",
                     "Server password (server-password) is not the result of an MD5 hash", password, ""},
        PropertyCase{"server-password", "0123456789abcdef0123456789abcdefa",
                     "Server password (server-password) is not the result of an MD5 hash", password, ""},
        PropertyCase{"server-password", "0123456789abcdef0123456789abcdeg",
                     "Server password (server-password) is not the result of an MD5 hash", password, ""},
        PropertyCase{"server-password", VALID_PASSWORD, nullptr, password, VALID_PASSWORD},
        PropertyCase{"server-host", "files.example", nullptr, host, "files.example"},
        PropertyCase{"server-host", LONG_HOST, nullptr, host, LONG_HOST.substr(0, 99)},
        PropertyCase{"bogus", "1", "Unknown system parameter: 'bogus'", port, "37655"}));

TEST_F(ConfigTest, VerboseNoClearsBothFlags) {
    setProperty("verbose", "yes");
    setProperty("verbose", "no");
    EXPECT_FALSE(SystemParameters::isVerbose());
    EXPECT_FALSE(CSException::isVerbose());
}

TEST_F(ConfigTest, EmptyValueKeepsTheLastValue) {
    setProperty("server-host", "first");
    setProperty("server-host", "");
    EXPECT_STREQ(SystemParameters::getServerHost(), "first");
}

TEST_F(ConfigTest, PasswordErrorsFollowTwoNoteLines) {
    LogCapture log;
    EXPECT_NE(errorOf([] { setProperty("server-password", "xyz"); }), 0);
    std::string text = log.text();
    size_t first = text.find(" [Note] Use the program 'merq-md5pwd' to generate a MD5 hash value\n");
    size_t second = text.find(" [Note] (32 character hex string) for your password.\n");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
}

TEST_F(ConfigTest, RepositorySizeErrorsFollowTwoNoteLines) {
    LogCapture log;
    EXPECT_NE(errorOf([] { setProperty("repository-size", "5M"); }), 0);
    std::string text = log.text();
    size_t first = text.find(" [Note] The system parameter 'repository-size' must be specified\n");
    size_t second = text.find(" [Note] before MERQ will start. The minimum size is 10MB.\n");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
}

TEST_F(ConfigTest, ValidValuesLogNothing) {
    LogCapture log;
    setProperty("server-password", VALID_PASSWORD);
    setProperty("repository-size", "1G");
    EXPECT_EQ(log.text(), "");
}

TEST_F(ConfigTest, LoadsMinimalFileWithDefaults) {
    writeFile(myDir / "merq.config",
              std::string("# minimal\nserver-password = ") + VALID_PASSWORD + "\nrepository-size = 1G\n");
    SystemParameters::loadConfig((myDir / "merq.config").c_str());
    EXPECT_EQ(SystemParameters::getServerPort(), 37655u);
    EXPECT_STREQ(SystemParameters::getRepositoryData(), "./data");
    EXPECT_STREQ(SystemParameters::getRepositoryName(), "repo1");
    EXPECT_EQ(SystemParameters::getRepositorySize(), 1073741824u);
    EXPECT_STREQ(SystemParameters::getServerPassword(), VALID_PASSWORD);
    EXPECT_EQ(SystemParameters::getPollInterval(), 30);
    EXPECT_EQ(SystemParameters::getMaximumConnections(), 20);
    EXPECT_EQ(SystemParameters::getConnectionTimeout(), 120000u);
    EXPECT_EQ(SystemParameters::getPutVerifyTimeout(), 100000u);
    EXPECT_FALSE(SystemParameters::getStoreSpaceTitles());
}

struct LoadCase {
    const char *name;
    std::string text;
    const char *error;
};

void PrintTo(const LoadCase &c, std::ostream *os) {
    *os << c.name;
}

class LoadConfigTest : public ConfigTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadConfigTest, ChecksRequiredParameters) {
    writeFile(myDir / "merq.config", GetParam().text);
    std::string message;
    int32_t code = errorOf([&] { SystemParameters::loadConfig((myDir / "merq.config").c_str()); }, &message);
    EXPECT_EQ(message, GetParam().error);
    EXPECT_EQ(code, CS_ERR_GENERIC);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadConfigTest,
    ::testing::Values(
        LoadCase{"NoPassword", "repository-size = 1G\n", "System parameter 'server-password' not specified"},
        LoadCase{"NoSize", std::string("server-password=") + VALID_PASSWORD + "\n",
                 "System parameter 'repository-size' not specified"},
        LoadCase{"Empty", "", "System parameter 'server-password' not specified"},
        LoadCase{"BadLine", "server-port = 1\nserver-port 0\n", "Invalid port (server-port) number: 0"}));

TEST_F(ConfigTest, ServerHostDefaultsToTheLocalHostName) {
    char name[256] = "";
    ASSERT_EQ(gethostname(name, sizeof(name)), 0);
    EXPECT_EQ(std::string(SystemParameters::getServerHost()), std::string(name).substr(0, 99));
}

TEST_F(ConfigTest, LinesAfterABadLineAreNotRead) {
    writeFile(myDir / "merq.config",
              "server-port = 1000\nserver-port = 2000\nserver-port = 0\nrepository-name = other\n");
    EXPECT_NE(errorOf([&] { SystemParameters::loadConfig((myDir / "merq.config").c_str()); }), 0);
    EXPECT_EQ(SystemParameters::getServerPort(), 2000u);
    EXPECT_STREQ(SystemParameters::getRepositoryName(), "repo1");
}

TEST_F(ConfigTest, MissingFileIsLoggedAndRaisesTheSystemError) {
    LogCapture log;
    std::string path = (myDir / "none.config").string();
    EXPECT_EQ(errorOf([&] { SystemParameters::loadConfig(path.c_str()); }), ENOENT);
    EXPECT_NE(log.text().find(" [Error] Cannot find configuration file: '" + path + "'\n"), std::string::npos)
        << log.text();
}

/* A repository: a file of the server directly in it, one space holding a 10-byte file. */
class DiskUsageTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        writeFile(myDir / "space-db", "1\t\tKEY\n");
        fs::create_directory(myDir / "1");
        writeFile(myDir / "1" / "file.bin", "0123456789");
        setProperty("repository-data", myDir.string());
    }
    fs::path usageFile() const { return myDir / "disk-usage"; }
};

TEST_F(DiskUsageTest, StoredValueLoadsWithoutRecalculation) {
    writeFile(usageFile(), "12345");
    LogCapture log;
    SystemParameters::loadDiskUsage();
    EXPECT_EQ(SystemParameters::getDiskUsageTotal(), 12345u);
    EXPECT_EQ(log.text().find("ecalculating"), std::string::npos) << log.text();
}

TEST_F(DiskUsageTest, AnythingButDigitsIsAStrangeValue) {
    for (const char *text : {"12345\n", " 12345", "-5", "12x", "99999999999999999999"}) {
        writeFile(usageFile(), text);
        std::string message;
        int32_t code = errorOf([] { SystemParameters::loadDiskUsage(); }, &message);
        EXPECT_EQ(message, "Strange value in " + usageFile().string() + " file: '" + text + "'");
        EXPECT_EQ(code, CS_ERR_GENERIC);
    }
}

struct RecalculationCase {
    const char *name;
    const char *content; /* null: no file */
    const char *note;
};

void PrintTo(const RecalculationCase &c, std::ostream *os) {
    *os << c.name;
}

class RecalculationTest : public DiskUsageTest, public ::testing::WithParamInterface<RecalculationCase> {};

TEST_P(RecalculationTest, CountsOnlyFilesInsideSpaces) {
    if (GetParam().content)
        writeFile(usageFile(), GetParam().content);
    LogCapture log;
    SystemParameters::loadDiskUsage();
    EXPECT_EQ(SystemParameters::getDiskUsageTotal(), 10u);
    std::string note = withDir(GetParam().note, usageFile());
    EXPECT_NE(log.text().find(" [Note] " + note + "\n"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(" [Note] Disk usage: 10 bytes\n"), std::string::npos) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Cases, RecalculationTest,
                         ::testing::Values(RecalculationCase{"Missing", nullptr,
                                                             "@ not found: recalculating disk usage..."},
                                           RecalculationCase{"Empty", "", "Recalculating disk usage..."},
                                           RecalculationCase{"Zero", "0", "Recalculating disk usage..."}));

TEST_F(DiskUsageTest, MeasuresNestedDirectoriesAndSkipsLinks) {
    fs::create_directories(myDir / "1" / "a" / "b");
    writeFile(myDir / "1" / "a" / "b" / "deep", std::string(100, 'x'));
    fs::create_directory(myDir / "outside");
    writeFile(myDir / "outside" / "big", std::string(1000, 'x'));
    fs::create_directory_symlink(myDir / "outside", myDir / "1" / "dirlink");
    fs::create_symlink(myDir / "outside" / "big", myDir / "1" / "filelink");
    EXPECT_EQ(SystemParameters::getDiskUsage((myDir / "1").c_str(), true), 110u);
    EXPECT_EQ(SystemParameters::getDiskUsage(myDir.c_str(), false), 1110u);
}

TEST_F(DiskUsageTest, MissingDirectoryIsAnError) {
    EXPECT_EQ(errorOf([&] { SystemParameters::getDiskUsage((myDir / "none").c_str(), true); }), ENOENT);
}

TEST_F(DiskUsageTest, UpdateNeverGoesBelowZero) {
    SystemParameters::updateDiskUsage(0, 5);
    EXPECT_EQ(SystemParameters::getDiskUsageTotal(), 5u);
    SystemParameters::updateDiskUsage(1000, 998);
    EXPECT_EQ(SystemParameters::getDiskUsageTotal(), 3u);
    SystemParameters::updateDiskUsage(10, 0);
    EXPECT_EQ(SystemParameters::getDiskUsageTotal(), 0u);
    SystemParameters::updateDiskUsage(UINT64_MAX, 0);
    EXPECT_EQ(SystemParameters::getDiskUsageTotal(), 0u);
}

TEST_F(DiskUsageTest, SaveWritesOnlyTheDecimalText) {
    writeFile(usageFile(), "123456789");
    SystemParameters::saveDiskUsage(0);
    EXPECT_EQ(readFile(usageFile()), "0");
    SystemParameters::saveDiskUsage(UINT64_MAX);
    EXPECT_EQ(readFile(usageFile()), "18446744073709551615");
}

/* The housekeeping save writes a changed total, 0 included, and leaves an unchanged one alone. */
TEST_F(DiskUsageTest, SaveIfChangedWritesEveryChangeIncludingZero) {
    writeFile(usageFile(), "12345");
    SystemParameters::loadDiskUsage();
    writeFile(usageFile(), "marker");
    SystemParameters::saveDiskUsageIfChanged();
    EXPECT_EQ(readFile(usageFile()), "marker");
    SystemParameters::updateDiskUsage(12345, 0);
    SystemParameters::saveDiskUsageIfChanged();
    EXPECT_EQ(readFile(usageFile()), "0");
    SystemParameters::updateDiskUsage(0, 7);
    SystemParameters::saveDiskUsageIfChanged();
    EXPECT_EQ(readFile(usageFile()), "7");
}

TEST_F(DiskUsageTest, RecalculatedTotalIsSavedByTheNextCycle) {
    SystemParameters::loadDiskUsage();
    SystemParameters::saveDiskUsageIfChanged();
    EXPECT_EQ(readFile(usageFile()), "10");
}

/* Updates from several threads lose nothing. */
constexpr int UPDATE_ROUNDS = 5000;

TEST_F(DiskUsageTest, ConcurrentUpdatesAreNotLost) {
    class Updater : public CSThread {
    public:
        uint32_t run() override {
            for (int i = 0; i < UPDATE_ROUNDS; i++)
                SystemParameters::updateDiskUsage(10, 13);
            return 0;
        }
    };
    CSRef<Updater> first(new Updater);
    CSRef<Updater> second(new Updater);
    first->start();
    second->start();
    first->join();
    second->join();
    EXPECT_EQ(SystemParameters::getDiskUsageTotal(), 2u * 3u * UPDATE_ROUNDS);
}

} // namespace
