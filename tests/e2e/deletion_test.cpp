/*
 * Space deletion against the running server: a DELETE leaves the marker
 * directory to the next one-second cycle, which removes it with the space
 * record and takes the space's size off the disk usage; a marker left by a
 * crash is removed at the next start, which recalculates the disk usage; and
 * names that only resemble a marker are left alone.
 */
#include "TestContext.h"
#include "e2e/HttpClient.h"
#include "e2e/MerqServer.h"
#include "e2e/ServingHelpers.h"
#include "e2e/SpaceSession.h"

#include <gmock/gmock.h>

#include <csignal>
#include <filesystem>

using serving::element;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;

/* Bound for the housekeeping cycle to act (milliseconds): several cycles. */
constexpr int CYCLE_WAIT_MS = 10000;

class DeletionTest : public MerqServer {
protected:
    void createSpaces(int count) {
        writeConfig();
        mySpaces = createTestSpaces(configPath(), count);
    }
    std::string spaceDir(uint32_t id) const { return dataDir() + "/" + std::to_string(id); }
    std::string markerDir(uint32_t id) const { return spaceDir(id) + "-TO_DELETE"; }

    /* The disk usage the server reports. */
    std::string diskUse() {
        HttpClient client(port());
        EXPECT_TRUE(client.connect());
        HttpReply reply;
        std::string document = "<?xml version=\"1.0\"?><brimvault><command>GetSpaceStatistik</command>"
                               "<space><list>1</list></space></brimvault>";
        EXPECT_TRUE(client.request("POST /repo1/ HTTP/1.1\r\nContent-Length: " +
                                       std::to_string(document.size()) + "\r\n\r\n" + document,
                                   &reply));
        return element(reply.body, "ddiscu");
    }
    /* Whether "space-db" holds a record of the space (its last line only counts the IDs). */
    bool listed(uint32_t id) {
        std::string db = "\n" + readFile(dataDir() + "/space-db");
        std::string start = "\n" + std::to_string(id) + "\t";
        for (size_t at = db.find(start); at != std::string::npos; at = db.find(start, at + 1)) {
            size_t end = db.find('\n', at + 1);
            std::string line = db.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
            if (line.size() > start.size() + 1)
                return true;
        }
        return false;
    }
    /* Writes a file, making its directories. */
    static void writeTree(const std::string &path, const std::string &text) {
        fs::create_directories(fs::path(path).parent_path());
        writeFile(path, text);
    }
    /* Uploads `bytes` bytes into each space in turn. */
    void fill(const std::vector<size_t> &bytes) {
        for (size_t i = 0; i < bytes.size(); i++) {
            SpaceSession session(port(), mySpaces[i], true);
            ASSERT_EQ(session.put("data.bin", std::string(bytes[i], 'x')).status, 201);
            ASSERT_EQ(session.put("sub/more.bin", std::string(bytes[i], 'y')).status, 201);
        }
    }

    std::vector<TestSpace> mySpaces;
};

TEST_F(DeletionTest, ASpaceIsRemovedByTheNextCycle) {
    createSpaces(2);
    ASSERT_TRUE(start());
    fill({100, 300});
    ASSERT_EQ(diskUse(), "800");

    {
        SpaceSession session(port(), mySpaces[1], true);
        HttpReply reply = session.post("", "DELETE");
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    EXPECT_FALSE(fs::exists(spaceDir(2)));
    /* The marker stays until the cycle, which may only just have run. */
    EXPECT_TRUE(fs::exists(markerDir(2)) ||
                logText().find("Deleting space 2 permanently") != std::string::npos);

    ASSERT_TRUE(waitForText("Deleting space 2 permanently", CYCLE_WAIT_MS));
    for (int i = 0; i < 100 && (fs::exists(markerDir(2)) || listed(2) || !listed(1)); i++)
        usleep(50000);
    EXPECT_FALSE(fs::exists(markerDir(2)));
    EXPECT_FALSE(listed(2));
    EXPECT_TRUE(listed(1));
    EXPECT_EQ(diskUse(), "200");

    /* The record is gone: the space no longer exists. */
    std::string login = rawExchange(port(), "POST /repo1/2/ HTTP/1.1\r\nContent-Length: 5\r\n\r\nLOGIN");
    EXPECT_THAT(login, HasSubstr("HTTP/1.1 404"));
    EXPECT_EQ(element(login, "errorcode"), "-25010");

    ASSERT_TRUE(stop());
    EXPECT_EQ(readFile(dataDir() + "/disk-usage"), "200");
}

TEST_F(DeletionTest, AMarkerLeftByACrashIsRemovedAtTheNextStart) {
    createSpaces(2);
    ASSERT_TRUE(start());
    fill({100, 300});
    /* A crash between marking and removal: the directory carries the marker, the record is still saved. */
    signal(SIGKILL);
    ASSERT_TRUE(waitExit(STOP_TIMEOUT_MS));
    fs::rename(spaceDir(2), markerDir(2));
    writeFile(dataDir() + "/disk-usage", "800");

    ASSERT_TRUE(start());
    EXPECT_THAT(logText(), HasSubstr("Found directory: " + markerDir(2) + "\n"));
    EXPECT_THAT(logText(), HasSubstr("Deleting space 2 permanently"));
    EXPECT_FALSE(fs::exists(markerDir(2)));
    EXPECT_FALSE(listed(2));
    EXPECT_TRUE(fs::exists(spaceDir(1) + "/data.bin"));
    /* The total was recalculated from what is left. */
    EXPECT_EQ(diskUse(), "200");
}

TEST_F(DeletionTest, NamesThatOnlyResembleAMarkerAreLeftAlone) {
    writeFile(dataDir() + "/space-db", serving::spaceDatabase({1, 17}));
    fs::create_directories(dataDir() + "/abc-TO_DELETE");
    writeFile(dataDir() + "/17-TO_DELETE", "a file");
    fs::create_directories(dataDir() + "/17-to_delete");
    writeTree(dataDir() + "/17/kept.txt", "kept");
    ASSERT_TRUE(start());
    EXPECT_THAT(logText(), HasSubstr("Found directory: " + dataDir() + "/abc-TO_DELETE\n"));
    EXPECT_THAT(logText(), Not(HasSubstr("Deleting space")));

    /* A pass while the server runs leaves them alone too, and ends. */
    TestSpace first; /* its key is zero bytes */
    first.id = 1;
    SpaceSession session(port(), first, true);
    ASSERT_EQ(session.post("", "DELETE").status, 200);
    ASSERT_TRUE(waitForText("Deleting space 1 permanently", CYCLE_WAIT_MS));
    /* "space-db" is briefly absent while the pass saves it (old version removed, new one renamed). */
    for (int i = 0; i < 100 && (listed(1) || !listed(17)); i++)
        usleep(50000);
    EXPECT_FALSE(listed(1));
    EXPECT_TRUE(fs::is_directory(dataDir() + "/abc-TO_DELETE"));
    EXPECT_TRUE(fs::is_regular_file(dataDir() + "/17-TO_DELETE"));
    EXPECT_TRUE(fs::is_directory(dataDir() + "/17-to_delete"));
    EXPECT_TRUE(fs::exists(dataDir() + "/17/kept.txt"));
    EXPECT_TRUE(listed(17));
    HttpClient client(port());
    ASSERT_TRUE(client.connect());
    HttpReply reply;
    ASSERT_TRUE(client.request(serving::get("/repo1/17/kept.txt"), &reply));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "kept");
}

} // namespace
