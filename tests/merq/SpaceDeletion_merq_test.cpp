/*
 * Tests the removal of deleted spaces. markSpaceForDeletion renames a space's directory to
 * "<id>-TO_DELETE", disables its record and sets gSpaceDeletionPending. A later pass of
 * checkForDeletedSpaces removes each marker directory together with its record and its size.
 * serviceSpaceDeletion runs that pass only while the pending flag is set, and clears it only after
 * a pass succeeds. The fixture works in a temporary repository with three spaces and a disk-usage
 * total of 1000, and resets the global flag around each test.
 */
#include "CSException.h"
#include "CSLog.h"
#include "CSString.h"
#include "CSThread.h"
#include "Space_merq.h"
#include "SpaceDeletion_merq.h"
#include "TestContext.h"
#include "TempRepository.h"
#include "TestSupport.h"
#include "config_merq.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

/* Runs a removal pass on a thread that has been told to quit. */
class QuittingPass : public CSThread {
public:
    // The quit request is set before the pass starts, so the pass sees it at once. found starts
    // true, so a false afterwards can only come from the pass.
    uint32_t run() override {
        setMustQuit();
        found = checkForDeletedSpaces(false);
        return 0;
    }
    bool found = true;
};

/* A repository with spaces 1 to 3 and a disk-usage total of 1000 bytes. */
class SpaceDeletionTest : public TempRepository {
protected:
    void SetUp() override {
        TempRepository::SetUp();
        // If the repository setup failed fatally, no spaces are created.
        if (HasFatalFailure())
            return;
        char key[BVSpace::KEY_TEXT_SIZE];
        // Three creations give spaces 1, 2 and 3; the key text each one writes is not used.
        for (int i = 0; i < 3; i++)
            SpaceDatabase::createSpace("s", key);
        SystemParameters::updateDiskUsage(0, 1000);
        // The pending flag is global, so it is cleared here and in TearDown to keep one test's
        // marking from starting a pass in another.
        gSpaceDeletionPending.store(false);
    }
    void TearDown() override {
        gSpaceDeletionPending.store(false);
        TempRepository::TearDown();
    }

    bool hasSpace(uint32_t id) {
        CSRef<BVSpace> space(SpaceDatabase::get(id));
        return (bool)space;
    }

    /* A marker directory holding `bytes` bytes in a file and in a nested file. */
    void makeMarker(const std::string &name, size_t bytes) {
        // The bytes are split as bytes/2 and the rest, so 101 gives 50 and 51. The nested file
        // checks that sizes are counted in subdirectories too.
        writeFile(myDir / name / "a.txt", std::string(bytes / 2, 'a'));
        writeFile(myDir / name / "sub" / "b.txt", std::string(bytes - bytes / 2, 'b'));
    }
};

TEST_F(SpaceDeletionTest, MarkingRenamesTheDirectoryAndDisablesTheSpaceUntilThePass) {
    writeFile(myDir / "2" / "f.txt", "data");
    bool existed = false;
    // The call returns whether the space had a directory. After it, the record is still found but
    // disabled until a pass removes it.
    ASSERT_EQ(errorOf([&] { existed = markSpaceForDeletion(2); }), 0);
    EXPECT_TRUE(existed);
    EXPECT_FALSE(fs::exists(myDir / "2"));
    EXPECT_EQ(readFile(myDir / "2-TO_DELETE" / "f.txt"), "data");
    EXPECT_TRUE(gSpaceDeletionPending.load());
    CSRef<BVSpace> marked(SpaceDatabase::get(2));
    ASSERT_TRUE(marked);
    EXPECT_TRUE(marked->isDisabled());
    CSRef<BVSpace> other(SpaceDatabase::get(1));
    EXPECT_FALSE(other->isDisabled());

    /* A space that never stored a file has no directory: it gets an empty marker. */
    ASSERT_EQ(errorOf([&] { existed = markSpaceForDeletion(3); }), 0);
    EXPECT_FALSE(existed);
    EXPECT_TRUE(fs::is_directory(myDir / "3-TO_DELETE"));

    // The flag set by the marking makes serviceSpaceDeletion run a pass. It removes spaces 2 and 3
    // with their markers and leaves space 1.
    ASSERT_EQ(errorOf([] { serviceSpaceDeletion(); }), 0);
    EXPECT_TRUE(hasSpace(1));
    EXPECT_FALSE(hasSpace(2));
    EXPECT_FALSE(hasSpace(3));
    EXPECT_FALSE(fs::exists(myDir / "2-TO_DELETE"));
    EXPECT_FALSE(fs::exists(myDir / "3-TO_DELETE"));
}

TEST_F(SpaceDeletionTest, AFailedRenameLeavesTheSpaceUnmarked) {
    writeFile(myDir / "2" / "f.txt", "data");
    writeFile(myDir / "2-TO_DELETE" / "older.txt", "in the way");
    // An older marker of the same name makes the rename fail with EEXIST, and nothing else
    // changes: the data stays, the flag stays clear and the record stays enabled.
    EXPECT_EQ(errorOf([] { markSpaceForDeletion(2); }), EEXIST);
    EXPECT_EQ(readFile(myDir / "2" / "f.txt"), "data");
    EXPECT_FALSE(gSpaceDeletionPending.load());
    CSRef<BVSpace> space(SpaceDatabase::get(2));
    ASSERT_TRUE(space);
    EXPECT_FALSE(space->isDisabled());
}

TEST_F(SpaceDeletionTest, APassRemovesEveryMarkerWithItsRecordAndItsSize) {
    makeMarker("1-TO_DELETE", 100);
    makeMarker("3-TO_DELETE", 300);
    writeFile(myDir / "2" / "kept.txt", "kept");
    LogCapture log;
    bool found = false;
    ASSERT_EQ(errorOf([&] { found = checkForDeletedSpaces(false); }), 0);
    EXPECT_TRUE(found);
    EXPECT_FALSE(fs::exists(myDir / "1-TO_DELETE"));
    EXPECT_FALSE(fs::exists(myDir / "3-TO_DELETE"));
    EXPECT_TRUE(fs::exists(myDir / "2" / "kept.txt"));
    EXPECT_FALSE(hasSpace(1));
    EXPECT_TRUE(hasSpace(2));
    EXPECT_FALSE(hasSpace(3));
    // Each removed space's size is taken off the total: 1000 - 100 - 300 = 600.
    EXPECT_EQ(SystemParameters::getDiskUsageTotal(), 600u);
    std::string text = log.text();
    EXPECT_NE(text.find("Deleting space 1 permanently\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Deleting space 3 permanently\n"), std::string::npos) << text;
    // Without the start-up argument, no "Found directory" line is logged.
    EXPECT_EQ(text.find("Found directory"), std::string::npos) << text;
}

TEST_F(SpaceDeletionTest, AtStartUpEachMarkerIsLoggedAndTheTotalIsLeftToTheCaller) {
    makeMarker("2-TO_DELETE", 100);
    LogCapture log;
    bool found = false;
    // With true, the pass logs each marker it finds and leaves the disk total at 1000 for the
    // caller to work out.
    ASSERT_EQ(errorOf([&] { found = checkForDeletedSpaces(true); }), 0);
    EXPECT_TRUE(found);
    EXPECT_FALSE(fs::exists(myDir / "2-TO_DELETE"));
    EXPECT_FALSE(hasSpace(2));
    EXPECT_EQ(SystemParameters::getDiskUsageTotal(), 1000u);
    std::string text = log.text();
    std::string foundLine = "Found directory: " + (myDir / "2-TO_DELETE").string() + "\n";
    EXPECT_NE(text.find(foundLine), std::string::npos) << text;
    EXPECT_NE(text.find("Deleting space 2 permanently\n"), std::string::npos) << text;
}

TEST_F(SpaceDeletionTest, OnlyDirectoriesNamedAsTheServerMarksASpaceAreRemoved) {
    const char *leftAlone[] = {
        "abc-TO_DELETE",        /* no number */
        "0-TO_DELETE",          /* no space 0 */
        "2-to_delete",          /* the marker's case counts */
        "017-TO_DELETE",        /* not as the server writes space 17 */
        "2x-TO_DELETE",         /* would cost space 2 its record */
        "4294967298-TO_DELETE", /* beyond 32 bits: would name space 2 */
        "2-TO_DELETE-old",
    };
    for (const char *name : leftAlone)
        makeMarker(name, 10);
    // A regular file and a symlink to a directory also carry marker names. The pass must not
    // remove the file, the link or the linked directory.
    writeFile(myDir / "3-TO_DELETE", "a file, not a directory");
    fs::create_directories(myDir / "elsewhere");
    fs::create_symlink(myDir / "elsewhere", myDir / "1-TO_DELETE");

    bool found = false;
    ASSERT_EQ(errorOf([&] { found = checkForDeletedSpaces(false); }), 0);
    /* Several end with the marker and are directories: found, then left alone. */
    EXPECT_TRUE(found);
    for (const char *name : leftAlone)
        EXPECT_TRUE(fs::exists(myDir / name)) << name;
    EXPECT_TRUE(fs::is_regular_file(myDir / "3-TO_DELETE"));
    EXPECT_TRUE(fs::is_symlink(myDir / "1-TO_DELETE"));
    EXPECT_TRUE(fs::exists(myDir / "elsewhere"));
    // No record goes and the total stays 1000, so every one of these names was rejected before
    // anything was removed.
    for (uint32_t id : {1u, 2u, 3u})
        EXPECT_TRUE(hasSpace(id)) << id;
    EXPECT_EQ(SystemParameters::getDiskUsageTotal(), 1000u);
}

TEST_F(SpaceDeletionTest, NoMarkerMeansNothingFound) {
    fs::create_directories(myDir / "1");
    // A plain space directory is not a marker, so nothing is found.
    EXPECT_FALSE(checkForDeletedSpaces(true));
    EXPECT_TRUE(hasSpace(1));
}

TEST_F(SpaceDeletionTest, ARemovalNeverFollowsALinkOutOfTheSpace) {
    writeFile(myDir / "outside" / "precious.txt", "keep me");
    fs::create_directories(myDir / "1-TO_DELETE");
    // The marker holds a link to a directory outside it. The pass removes the marker with the link
    // but leaves the linked directory's file in place.
    fs::create_directory_symlink(myDir / "outside", myDir / "1-TO_DELETE" / "link");
    ASSERT_EQ(errorOf([] { checkForDeletedSpaces(false); }), 0);
    EXPECT_FALSE(fs::exists(myDir / "1-TO_DELETE"));
    EXPECT_TRUE(fs::exists(myDir / "outside" / "precious.txt"));
}

TEST_F(SpaceDeletionTest, TheHousekeepingRunsAPassOnlyWhenASpaceWasMarked) {
    makeMarker("1-TO_DELETE", 100);
    // The flag is clear after SetUp, so this call runs no pass and the marker survives.
    ASSERT_EQ(errorOf([] { serviceSpaceDeletion(); }), 0);
    EXPECT_TRUE(fs::exists(myDir / "1-TO_DELETE"));

    gSpaceDeletionPending.store(true);
    ASSERT_EQ(errorOf([] { serviceSpaceDeletion(); }), 0);
    EXPECT_FALSE(fs::exists(myDir / "1-TO_DELETE"));
    EXPECT_FALSE(gSpaceDeletionPending.load());
}

TEST_F(SpaceDeletionTest, AFailedPassIsRepeatedAtTheNextCycle) {
    makeMarker("1-TO_DELETE", 100);
    fs::path moved = myDir.string() + ".moved";
    fs::rename(myDir, moved);
    gSpaceDeletionPending.store(true);
    // With the repository moved away the pass fails with ENOENT. The flag stays set so the next
    // call tries again, and after the move back that call succeeds and clears it.
    EXPECT_EQ(errorOf([] { serviceSpaceDeletion(); }), ENOENT);
    EXPECT_TRUE(gSpaceDeletionPending.load());

    fs::rename(moved, myDir);
    ASSERT_EQ(errorOf([] { serviceSpaceDeletion(); }), 0);
    EXPECT_FALSE(gSpaceDeletionPending.load());
    EXPECT_FALSE(fs::exists(myDir / "1-TO_DELETE"));
    EXPECT_FALSE(hasSpace(1));
}

TEST_F(SpaceDeletionTest, AStopRequestEndsThePassBeforeTheNextEntry) {
    makeMarker("1-TO_DELETE", 100);
    CSRef<QuittingPass> pass(new QuittingPass());
    pass->start();
    pass->join();
    // The quit request ends the pass before it handles the marker: false is returned, and both the
    // marker and its record remain.
    EXPECT_FALSE(pass->found);
    EXPECT_TRUE(fs::exists(myDir / "1-TO_DELETE"));
    EXPECT_TRUE(hasSpace(1));
}

} // namespace
