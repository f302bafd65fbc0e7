/*
 * Restore state and recovery against the running server: a repository that
 * was never restored runs with identifier 1; an announced restore takes a new
 * identifier and recovers every space before clients may connect; an
 * interrupted recovery continues with its identifier; a damaged state file
 * leads to a recovery; a request that carries an old identifier is refused
 * with the space's restore data, one with the current identifier passes.
 */
#include "TestContext.h"
#include "e2e/HttpClient.h"
#include "e2e/MerqServer.h"
#include "e2e/ServingHelpers.h"

#include <gmock/gmock.h>

#include <cinttypes>
#include <filesystem>

using serving::element;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;

/* Bytes of the logs in space 1's "protolog". */
constexpr size_t LAST_LOG_SIZE = 37;
constexpr size_t NUMBERED_LOG_SIZE = 500;

class RestoreTest : public MerqServer {
protected:
    void SetUp() override {
        MerqServer::SetUp();
        writeFile(dataDir() + "/space-db", serving::spaceDatabase({1, 2}));
        fs::create_directories(dataDir() + "/2");
        writeTree(protolog("1.log"), std::string(NUMBERED_LOG_SIZE, 'a'));
        writeTree(protolog("2.log"), std::string(NUMBERED_LOG_SIZE, 'b'));
        writeTree(protolog("last.log"), std::string(LAST_LOG_SIZE, 'c'));
    }

    /* Writes a file, making its directories. */
    static void writeTree(const std::string &path, const std::string &text) {
        fs::create_directories(fs::path(path).parent_path());
        writeFile(path, text);
    }
    std::string protolog(const std::string &name) const { return dataDir() + "/1/protolog/" + name; }
    std::string statePath() const { return dataDir() + "/restore-state"; }
    std::string spaceState(uint32_t id) const { return dataDir() + "/" + std::to_string(id) + "/r-state"; }

    /* A GET of a missing file of space 1, with "P1RID" when `restoreID` is not empty. */
    HttpReply getWithRestoreID(const std::string &restoreID) {
        HttpClient client(port());
        EXPECT_TRUE(client.connect());
        std::string headers = restoreID.empty() ? "" : "P1RID: " + restoreID + "\r\n";
        HttpReply reply;
        EXPECT_TRUE(client.request(serving::get("/repo1/1/none.txt", headers), &reply)) << client.error();
        return reply;
    }

    /* The request passes the restore check: it reaches the missing file. */
    void expectPasses(const std::string &restoreID) {
        SCOPED_TRACE("P1RID " + restoreID);
        EXPECT_EQ(getWithRestoreID(restoreID).status, 404);
    }

    /* The request is refused with the restore data of space 1. */
    void expectRefused(const std::string &restoreID, uint64_t current) {
        SCOPED_TRACE("P1RID " + restoreID);
        HttpReply reply = getWithRestoreID(restoreID);
        serving::expectErrorReply(reply, 503, -25018, "Space 1 disabled, client side recovery required");
        EXPECT_EQ(element(reply.body, "status"), "512");
        EXPECT_EQ(element(reply.body, "restoreid"), std::to_string(current));
        EXPECT_EQ(element(reply.body, "lastlog"), "3");
        EXPECT_EQ(element(reply.body, "logoffset"), std::to_string(LAST_LOG_SIZE));
    }

    /* The identifier "restore-state" holds when it says online. */
    uint64_t onlineID() {
        std::string text = readFile(statePath());
        uint64_t id = 0;
        char state[40] = "";
        EXPECT_EQ(sscanf(text.c_str(), "id=%" SCNu64 "\nstate=%39s", &id, state), 2) << text;
        EXPECT_STREQ(state, "online");
        EXPECT_EQ(text, "id=" + std::to_string(id) + "\nstate=online\n");
        return id;
    }

    /* Space 1 was recovered for `id`; space 2, without logs, has no state file. */
    void expectRecovered(uint64_t id) {
        EXPECT_EQ(readFile(spaceState(1)),
                  "RID=" + std::to_string(id) + "\nLL=3\nLOFFS=" + std::to_string(LAST_LOG_SIZE) + "\n");
        EXPECT_FALSE(fileExists(spaceState(2)));
        EXPECT_THAT(logText(), HasSubstr("Restore ID = " + std::to_string(id) +
                                         ", recovery in progress for 2 spaces...\n"));
        EXPECT_THAT(logText(), HasSubstr("Recovery done\n"));
    }
};

TEST_F(RestoreTest, AFreshRepositoryRunsWithIdentifierOne) {
    ASSERT_TRUE(start());
    expectPasses("");
    expectPasses("1");
    expectRefused("2", 1);
    ASSERT_TRUE(stop());
    EXPECT_FALSE(fileExists(statePath()));
    EXPECT_THAT(logText(), Not(HasSubstr("Recovery")));
}

TEST_F(RestoreTest, AnAnnouncedRestoreTakesANewIdentifierAndRecoversEverySpace) {
    writeFile(statePath(), "id=500\nstate=online\n");
    MerqStartOptions options;
    options.extraArgs = {"--restored"};
    ASSERT_TRUE(start(options));
    uint64_t id = onlineID();
    EXPECT_NE(id, 500u);
    EXPECT_FALSE(fileExists(dataDir() + "/restored"));
    expectRecovered(id);

    expectRefused("500", id);
    expectPasses(std::to_string(id));
    /* Without an identifier a request counts as carrying 1. */
    expectRefused("", id);
}

TEST_F(RestoreTest, TheMarkerFileAloneAnnouncesARestore) {
    writeFile(statePath(), "id=500\nstate=online\n");
    writeFile(dataDir() + "/restored", "");
    ASSERT_TRUE(start());
    uint64_t id = onlineID();
    EXPECT_NE(id, 500u);
    EXPECT_FALSE(fileExists(dataDir() + "/restored"));
    expectRecovered(id);
}

TEST_F(RestoreTest, AnInterruptedRecoveryContinuesWithItsIdentifier) {
    writeFile(statePath(), "id=321\nstate=in-progress\n");
    ASSERT_TRUE(start());
    EXPECT_THAT(logText(), HasSubstr("Restore was done and recovery was in progress, continuing process\n"));
    EXPECT_EQ(onlineID(), 321u);
    expectRecovered(321);
    expectPasses("321");
}

TEST_F(RestoreTest, ADamagedStateFileLeadsToARecovery) {
    for (const char *text : {"id=abc\nstate=online\n", ""}) {
        SCOPED_TRACE(text);
        writeFile(statePath(), text);
        fs::remove(spaceState(1));
        ASSERT_TRUE(start());
        std::string what = *text ? "corrupted" : "empty";
        EXPECT_THAT(logText(), HasSubstr("The restore state file: " + statePath() + ", is " + what + "\n"));
        EXPECT_THAT(logText(), HasSubstr("MERQ will perform a full recovery just in case a restore\n"));
        uint64_t id = onlineID();
        EXPECT_GT(id, 1u);
        expectRecovered(id);
        expectPasses(std::to_string(id));
        ASSERT_TRUE(stop());
    }
}

TEST_F(RestoreTest, TheRestoreDataOfARefusedRequestIsLoadedWhenFirstNeeded) {
    writeFile(statePath(), "id=500\nstate=online\n");
    ASSERT_TRUE(start());
    EXPECT_THAT(logText(), Not(HasSubstr("Recovery")));
    EXPECT_FALSE(fileExists(spaceState(1)));
    expectRefused("499", 500);
    EXPECT_EQ(readFile(spaceState(1)), "RID=500\nLL=3\nLOFFS=" + std::to_string(LAST_LOG_SIZE) + "\n");
    expectPasses("500");
}

TEST_F(RestoreTest, WithoutLastLogTheHighestNumberedLogCounts) {
    fs::remove(protolog("last.log"));
    writeFile(spaceState(1), "");
    writeFile(statePath(), "id=500\nstate=online\n");
    ASSERT_TRUE(start());
    HttpReply reply = getWithRestoreID("7");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(element(reply.body, "lastlog"), "2");
    EXPECT_EQ(element(reply.body, "logoffset"), std::to_string(NUMBERED_LOG_SIZE));
}

} // namespace
