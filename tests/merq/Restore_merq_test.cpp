/*
 * Tests how the server keeps its restore identifier and restore mode: the repository-wide
 * "restore-state" file, the "restored" marker, and each space's "r-state" file built from the
 * files in its protolog directory. RestoreTest resets the global mode to none and the identifier
 * to 1 before and after each test, because both are process-wide and would otherwise leak into the
 * next test. loadAndSetRestoreState decides the mode and identifier at start,
 * setCurrentSpaceRestoreState and readSpaceRestoreState fill a space's fields, and recoverSpaces
 * brings every space to the current identifier and then marks the repository online.
 */
#include "CSException.h"
#include "CSLog.h"
#include "CSString.h"
#include "CSSys.h"
#include "Restore_merq.h"
#include "Space_merq.h"
#include "TestContext.h"
#include "TempRepository.h"
#include "TestSupport.h"
#include "config_merq.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

/* The identifier a new restore takes now. */
uint64_t nowID() {
    // Identifiers are seconds since RESTORE_EPOCH; checks allow one second less than nowID() for a
    // clock tick during the test.
    return (uint64_t)(CSSys::sys_time() - RESTORE_EPOCH);
}

/* A temporary repository with an empty space database, restore state reset to "never restored". */
class RestoreTest : public TempRepository {
protected:
    void SetUp() override {
        TempRepository::SetUp();
        setRestoreMode(MERQ_RESTORE_NONE);
        setCurrentRestoreID(1);
    }
    void TearDown() override {
        setRestoreMode(MERQ_RESTORE_NONE);
        setCurrentRestoreID(1);
        TempRepository::TearDown();
    }

    fs::path statePath() const { return myDir / "restore-state"; }
    fs::path markerPath() const { return myDir / "restored"; }
    fs::path spacePath(uint32_t id, const std::string &name) const {
        return myDir / std::to_string(id) / name;
    }

    uint32_t createSpace() {
        char key[BVSpace::KEY_TEXT_SIZE];
        // The key text is written into a buffer of KEY_TEXT_SIZE and not used; only the new
        // space's number matters.
        return SpaceDatabase::createSpace("t", key);
    }

    /* Runs loadAndSetRestoreState and returns its log. */
    std::string load() {
        LogCapture log;
        // A nonzero error fails the expectation, but the log is still returned for the test's own
        // checks.
        EXPECT_EQ(errorOf([] { loadAndSetRestoreState(); }), 0);
        return log.text();
    }
};

TEST(RestoreIDTest, CountsSecondsFrom2010AndRefusesAnEarlierClock) {
    // 86400 seconds after the epoch gives identifier 86400; one second before it is refused with
    // CS_ERR_GENERIC and the message below.
    EXPECT_EQ(restoreIDAt(RESTORE_EPOCH + 86400), 86400u);
    std::string message;
    EXPECT_EQ(errorOf([] { restoreIDAt(RESTORE_EPOCH - 1); }, &message), CS_ERR_GENERIC);
    EXPECT_EQ(message, "Recovery cannot work, current time in the past\n");
    uint64_t id = getNextRestoreID();
    // getNextRestoreID reads the clock itself, so it lies between one second below nowID() and
    // nowID().
    EXPECT_GE(id, nowID() - 1);
    EXPECT_LE(id, nowID());
}

TEST_F(RestoreTest, AFreshRepositoryRunsWithIdentifierOneAndWritesNoState) {
    std::string log = load();
    EXPECT_EQ(getCurrentRestoreID(), 1u);
    EXPECT_EQ(getRestoreMode(), MERQ_RESTORE_NONE);
    // With no state file and no marker, nothing is written and nothing is logged.
    EXPECT_FALSE(fs::exists(statePath()));
    EXPECT_EQ(log, "");
}

TEST_F(RestoreTest, AnOnlineStateKeepsItsIdentifier) {
    writeFile(statePath(), "id=500\nstate=online\n");
    load();
    EXPECT_EQ(getCurrentRestoreID(), 500u);
    EXPECT_EQ(getRestoreMode(), MERQ_RESTORE_ONLINE);
    // An online state is left on disk as it was.
    EXPECT_EQ(readFile(statePath()), "id=500\nstate=online\n");
}

TEST_F(RestoreTest, AnAnnouncedRestoreTakesANewIdentifierAndDemandsARecovery) {
    struct Case {
        const char *name;
        bool markerFile;   /* otherwise the command line announced it */
        const char *state; /* null: no state file */
    };
    // Each case announces a restore differently; all must give a fresh identifier, the recovering
    // mode, an in-progress state file and a removed marker.
    const Case cases[] = {
        {"marker file, online state", true, "id=500\nstate=online\n"},
        {"option, online state", false, "id=500\nstate=online\n"},
        {"marker file, no state file", true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one repository, so the previous case's state file is removed first.
        fs::remove(statePath());
        if (c.state)
            writeFile(statePath(), c.state);
        if (c.markerFile)
            writeFile(markerPath(), "");
        else
            setRestoreMode(MERQ_RESTORE_RESTORED);
        std::string log = load();
        uint64_t id = getCurrentRestoreID();
        EXPECT_NE(id, 500u);
        EXPECT_GE(id, nowID() - 1);
        EXPECT_EQ(getRestoreMode(), MERQ_RESTORE_RECOVERING);
        EXPECT_EQ(readFile(statePath()), "id=" + std::to_string(id) + "\nstate=in-progress\n");
        EXPECT_FALSE(fs::exists(markerPath()));
        /* An announced restore is no damaged file. */
        EXPECT_EQ(log.find("restore state file"), std::string::npos) << log;
        // The recovering mode left by this case is reset so the next case starts from none.
        setRestoreMode(MERQ_RESTORE_NONE);
    }
}

TEST_F(RestoreTest, TwoRestoresInOneSecondGetDifferentIdentifiers) {
    uint64_t now = nowID();
    // The state already holds this second's identifier; the new one must still be greater, so two
    // restores never share one.
    writeFile(statePath(), "id=" + std::to_string(now) + "\nstate=online\n");
    setRestoreMode(MERQ_RESTORE_RESTORED);
    load();
    EXPECT_GT(getCurrentRestoreID(), now);
}

TEST_F(RestoreTest, AnInterruptedRecoveryContinuesWithItsIdentifier) {
    writeFile(statePath(), "id=77\nstate=in-progress\n");
    // An in-progress state means a recovery stopped partway; it resumes with identifier 77 and the
    // file is not rewritten.
    std::string log = load();
    EXPECT_EQ(getCurrentRestoreID(), 77u);
    EXPECT_EQ(getRestoreMode(), MERQ_RESTORE_RECOVERING);
    EXPECT_NE(log.find("Restore was done and recovery was in progress, continuing process\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(readFile(statePath()), "id=77\nstate=in-progress\n");
}

TEST_F(RestoreTest, ADamagedStateFileLeadsToAFullRecoveryWithANewIdentifier) {
    struct Case {
        const char *text;
        const char *what;
    };
    // A zero id, a missing id or state, an unknown state and unparsable text all count as
    // corrupted; only an empty file is reported as empty.
    const Case cases[] = {
        {"", "empty"},           {"id=0\nstate=online\n", "corrupted"},  {"state=online\n", "corrupted"},
        {"id=5\n", "corrupted"}, {"id=5\nstate=offline\n", "corrupted"}, {"garbage", "corrupted"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(statePath(), c.text);
        // The previous case left the mode at recovering, so it is reset to none before loading.
        setRestoreMode(MERQ_RESTORE_NONE);
        std::string log = load();
        uint64_t id = getCurrentRestoreID();
        EXPECT_GE(id, nowID() - 1);
        EXPECT_EQ(getRestoreMode(), MERQ_RESTORE_RECOVERING);
        EXPECT_EQ(readFile(statePath()), "id=" + std::to_string(id) + "\nstate=in-progress\n");
        std::string expected =
            std::string("The restore state file: ") + statePath().string() + ", is " + c.what;
        EXPECT_NE(log.find(expected), std::string::npos) << log;
        EXPECT_NE(log.find("MERQ will perform a full recovery just in case a restore\n"), std::string::npos);
        EXPECT_NE(log.find("was in progress.\n"), std::string::npos);
    }
}

TEST_F(RestoreTest, OnlyTheFirstHundredBytesOfTheStateFileCount) {
    // 100 leading spaces fill the bytes that are read, so the id and state after them are never
    // seen and the file counts as damaged.
    writeFile(statePath(), std::string(100, ' ') + "id=500\nstate=online\n");
    load();
    EXPECT_EQ(getRestoreMode(), MERQ_RESTORE_RECOVERING);
    EXPECT_NE(getCurrentRestoreID(), 500u);
}

/* Protolog contents and the restore data they give. */
struct ProtologCase {
    const char *name;
    std::vector<std::pair<std::string, size_t>> files; /* name, size */
    uint32_t lastLog;
    uint64_t logOffset;
};

// Each ProtologCase creates a space, fills its protolog directory with files of the given names
// and sizes, and checks lastLog and logOffset.
class ProtologTest : public RestoreTest, public ::testing::WithParamInterface<ProtologCase> {};

TEST_P(ProtologTest, LastLogNumberAndOffset) {
    const ProtologCase &c = GetParam();
    uint32_t id = createSpace();
    fs::create_directories(spacePath(id, "protolog"));
    for (const auto &file : c.files)
        writeFile(spacePath(id, "protolog") / file.first, std::string(file.second, 'x'));
    setCurrentRestoreID(4242);
    CSRef<BVSpace> space(SpaceDatabase::get(id));
    bool hasProtolog = false;
    // An existing protolog directory, even an empty one, makes the call return true.
    ASSERT_EQ(errorOf([&] { hasProtolog = setCurrentSpaceRestoreState(space.get()); }), 0);
    EXPECT_TRUE(hasProtolog);
    EXPECT_EQ(space->restoreID.load(), 4242u);
    EXPECT_EQ(space->lastLog.load(), c.lastLog);
    EXPECT_EQ(space->logOffset.load(), c.logOffset);
}

// With last.log present, lastLog is one past the highest numbered log (0 when there is none) and
// logOffset is last.log's size; otherwise lastLog is the highest number and logOffset that file's
// size. So 1.log, 2.log and a 5-byte last.log give 3 and 5, and 10.log beats 9.log because numbers
// compare as numbers.
INSTANTIATE_TEST_SUITE_P(
    Logs, ProtologTest,
    ::testing::Values(
        ProtologCase{"numbered_and_last", {{"1.log", 10}, {"2.log", 20}, {"last.log", 5}}, 3, 5},
        ProtologCase{"numbered_only", {{"1.log", 10}, {"2.log", 20}}, 2, 20},
        ProtologCase{"out_of_order", {{"10.log", 7}, {"9.log", 30}, {"2.log", 1}}, 10, 7},
        ProtologCase{"one_numbered", {{"1.log", 10}}, 1, 10},
        ProtologCase{"log_zero_only", {{"0.log", 4}}, 0, 4},
        ProtologCase{"last_only", {{"last.log", 6}}, 0, 6}, ProtologCase{"empty", {}, 0, 0},
        ProtologCase{
            "other_names_ignored", {{"3.log", 8}, {"notes.txt", 50}, {".log", 60}, {"4.LOG", 70}}, 3, 8},
        ProtologCase{"last_name_is_case_sensitive", {{"2.log", 9}, {"LAST.LOG", 99}}, 2, 9}),
    [](const ::testing::TestParamInfo<ProtologCase> &info) { return std::string(info.param.name); });

TEST_F(RestoreTest, ASpaceWithoutProtologGetsTheCurrentIdentifierInMemoryOnly) {
    uint32_t id = createSpace();
    setCurrentRestoreID(99);
    CSRef<BVSpace> space(SpaceDatabase::get(id));
    space->lastLog.store(5);
    space->logOffset.store(6);
    EXPECT_FALSE(setCurrentSpaceRestoreState(space.get()));
    EXPECT_EQ(space->restoreID.load(), 99u);
    EXPECT_EQ(space->lastLog.load(), 0u);
    EXPECT_EQ(space->logOffset.load(), 0u);

    // A zero restoreID makes the next read load the state again; with no protolog it takes the
    // current identifier but writes no r-state file.
    space->restoreID.store(0);
    readSpaceRestoreState(space.get());
    EXPECT_EQ(space->restoreID.load(), 99u);
    EXPECT_FALSE(fs::exists(spacePath(id, "r-state")));
}

TEST_F(RestoreTest, ASpaceStateIsReadFromItsFileOrComputedAndSaved) {
    uint32_t id = createSpace();
    setCurrentRestoreID(99);
    CSRef<BVSpace> space(SpaceDatabase::get(id));

    writeFile(spacePath(id, "protolog") / "last.log", "abc");
    readSpaceRestoreState(space.get());
    // With no r-state file the state is computed from the protolog, 3 bytes in last.log giving
    // LOFFS=3, and then saved.
    EXPECT_EQ(readFile(spacePath(id, "r-state")), "RID=99\nLL=0\nLOFFS=3\n");

    /* Loaded once: a later change of the file is not read. */
    writeFile(spacePath(id, "r-state"), "RID=12\nLL=3\nLOFFS=400\n");
    // A nonzero restoreID counts as already loaded, so the rewritten file is not read.
    readSpaceRestoreState(space.get());
    EXPECT_EQ(space->restoreID.load(), 99u);

    space->restoreID.store(0);
    readSpaceRestoreState(space.get());
    EXPECT_EQ(space->restoreID.load(), 12u);
    EXPECT_EQ(space->lastLog.load(), 3u);
    EXPECT_EQ(space->logOffset.load(), 400u);
}

TEST_F(RestoreTest, ASpaceStateFileWithMissingKeysLeavesTheirFields) {
    uint32_t id = createSpace();
    CSRef<BVSpace> space(SpaceDatabase::get(id));
    space->lastLog.store(8);
    space->logOffset.store(9);
    // Only LOFFS is present: restoreID becomes 0, lastLog is cleared with it, and logOffset takes
    // 40.
    writeFile(spacePath(id, "r-state"), "LOFFS=40\n");
    readSpaceRestoreState(space.get());
    /* Without an identifier the last log number goes too. */
    EXPECT_EQ(space->restoreID.load(), 0u);
    EXPECT_EQ(space->lastLog.load(), 0u);
    EXPECT_EQ(space->logOffset.load(), 40u);

    writeFile(spacePath(id, "r-state"), "RID=7\n");
    space->lastLog.store(8);
    // With RID present and LL absent, lastLog keeps the 8 set just before and logOffset keeps 40
    // from the previous read.
    readSpaceRestoreState(space.get());
    EXPECT_EQ(space->restoreID.load(), 7u);
    EXPECT_EQ(space->lastLog.load(), 8u);
    EXPECT_EQ(space->logOffset.load(), 40u);
}

TEST_F(RestoreTest, RecoveryBringsEverySpaceToTheNewIdentifierAndGoesOnline) {
    uint32_t withLogs = createSpace();
    uint32_t withoutLogs = createSpace();
    uint32_t current = createSpace();
    // Three spaces: one behind the identifier with logs, one behind with no protolog, and one
    // already at 600.
    writeFile(spacePath(withLogs, "r-state"), "RID=3\nLL=1\nLOFFS=10\n");
    writeFile(spacePath(withLogs, "protolog") / "1.log", "12345");
    writeFile(spacePath(withLogs, "protolog") / "last.log", "12");
    writeFile(spacePath(withoutLogs, "r-state"), "RID=3\nLL=1\nLOFFS=10\n");
    writeFile(spacePath(current, "r-state"), "RID=600\nLL=4\nLOFFS=44\n");
    writeFile(spacePath(current, "protolog") / "last.log", "1");
    setCurrentRestoreID(600);
    setRestoreMode(MERQ_RESTORE_RECOVERING);

    LogCapture log;
    ASSERT_EQ(errorOf([] { recoverSpaces(); }), 0);
    // The space with logs is recomputed from its protolog: 1.log plus last.log gives LL=2, and
    // last.log's 2 bytes give LOFFS=2.
    EXPECT_EQ(readFile(spacePath(withLogs, "r-state")), "RID=600\nLL=2\nLOFFS=2\n");
    /* Without logs there is nothing to save; the record holds the new identifier. */
    EXPECT_EQ(readFile(spacePath(withoutLogs, "r-state")), "RID=3\nLL=1\nLOFFS=10\n");
    CSRef<BVSpace> space(SpaceDatabase::get(withoutLogs));
    EXPECT_EQ(space->restoreID.load(), 600u);
    /* Already at the identifier: kept as it is. */
    EXPECT_EQ(readFile(spacePath(current, "r-state")), "RID=600\nLL=4\nLOFFS=44\n");

    EXPECT_EQ(getRestoreMode(), MERQ_RESTORE_ONLINE);
    // Once every space is done, the mode becomes online and the state file records it with the
    // same identifier.
    EXPECT_EQ(readFile(statePath()), "id=600\nstate=online\n");
    std::string text = log.text();
    EXPECT_NE(text.find("Restore ID = 600, recovery in progress for 3 spaces...\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Recovery done\n"), std::string::npos) << text;
}

TEST_F(RestoreTest, AShorterStateReplacesALongerOneCompletely) {
    setCurrentRestoreID(5);
    setRestoreMode(MERQ_RESTORE_ONLINE);
    // The old text is longer than the new one; the file must hold only the new state, with no
    // leftover tail.
    writeFile(statePath(), "id=123456789012345\nstate=in-progress\nmore text\n");
    saveRestoreState();
    EXPECT_EQ(readFile(statePath()), "id=5\nstate=online\n");
}

} // namespace
