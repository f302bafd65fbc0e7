/*
 * Tests the space database, the "space-db" file in a temporary repository. It holds one
 * tab-separated line per space (ID, title and key encrypted under the server key) and a last line
 * carrying the highest ID given so far. Creating or deleting a space rewrites the file by way of
 * "space-db.NEW_VERSION", and loadSpaces reads it back. Most tests therefore change the file or
 * memory and then reload to see what survived. Parameterised load cases check lines that raise the
 * ID counter without making a space; other tests cover load failures, the two-file states a save
 * can leave, and when titles are written.
 */
#include "CSAES.h"
#include "CSException.h"
#include "CSLog.h"
#include "CSString.h"
#include "Space_merq.h"
#include "TestContext.h"
#include "TempRepository.h"
#include "TestSupport.h"
#include "config_merq.h"
#include "merq_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// getline drops each '\n' but keeps any '\r', and a final newline adds no empty line, so "a\nb\n"
// gives two lines.
std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Empty fields are kept and there is always at least one field, so "1\t\t" gives "1", "" and "".
std::vector<std::string> fieldsOf(const std::string &line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    return fields;
}

struct CreatedSpace {
    uint32_t id;
    std::string key;
};

class SpaceDatabaseTest : public TempRepository {
protected:
    fs::path newVersionPath() const { return myDir / "space-db.NEW_VERSION"; }

    CreatedSpace create(const char *title) {
        char key[BVSpace::KEY_TEXT_SIZE] = "";
        uint32_t id = SpaceDatabase::createSpace(title, key);
        return {id, key};
    }

    static std::string keyTextOf(BVSpace *space) {
        char text[BVSpace::KEY_TEXT_SIZE];
        // The binary key is turned into hex so it can be compared with the key text createSpace
        // returned.
        cs_bin_to_hex(text, space->key, BVSpace::KEY_SIZE);
        return text;
    }

    // "<no space>" and "<no title>" keep a missing record and a record without a title apart from
    // an empty title.
    static std::string titleOf(uint32_t id) {
        CSRef<BVSpace> space(SpaceDatabase::get(id));
        if (!space)
            return "<no space>";
        return space->title ? space->title->getCString() : "<no title>";
    }
};

TEST_F(SpaceDatabaseTest, EmptyFileGivesTheFirstSpaceIDOneAndATrailingCounterLine) {
    EXPECT_EQ(SpaceDatabase::getSpaceCount(), 0u);
    EXPECT_EQ(SpaceDatabase::getHighestSpaceID(), 0u);

    CreatedSpace space = create("Holidays");
    EXPECT_EQ(space.id, 1u);
    EXPECT_EQ(space.key.size(), 16u);

    std::vector<std::string> lines = linesOf(readFile(dbPath()));
    ASSERT_EQ(lines.size(), 2u);
    std::vector<std::string> first = fieldsOf(lines[0]);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], "1");
    // The key field is 60 uppercase hex digits, the 30 bytes of the encrypted key.
    EXPECT_EQ(first[2].size(), 60u);
    EXPECT_EQ(first[2].find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // The last line stores only the highest ID, with empty title and key fields, and no
    // NEW_VERSION file is left once the save ends.
    EXPECT_EQ(lines[1], "1\t\t");
    EXPECT_FALSE(fs::exists(newVersionPath()));
}

TEST_F(SpaceDatabaseTest, KeysSurviveARestartAndAreReEncryptedAtEverySave) {
    CreatedSpace first = create("one");
    std::string firstField = fieldsOf(linesOf(readFile(dbPath()))[0])[2];
    create("two");
    std::string secondField = fieldsOf(linesOf(readFile(dbPath()))[0])[2];
    /* A fresh random block at every save: the stored text changes, the key does not. */
    EXPECT_NE(firstField, secondField);

    // The keys are read back from the file and must match the text returned at creation. The title
    // comes back empty because it was not written.
    loadSpaces();
    ASSERT_EQ(SpaceDatabase::getSpaceCount(), 2u);
    CSRef<BVSpace> space(SpaceDatabase::get(first.id));
    ASSERT_TRUE(space);
    EXPECT_EQ(keyTextOf(space.get()), first.key);
    EXPECT_EQ(titleOf(first.id), "");
}

TEST_F(SpaceDatabaseTest, IDsAreNotReusedAfterTheHighestIsDeletedAndTheServerRestarts) {
    create("a");
    CreatedSpace second = create("b");
    CSRef<BVSpace> held(SpaceDatabase::get(second.id));
    // Deleting through the database disables the record, even for a holder that got it earlier.
    SpaceDatabase::deleteSpace(second.id);
    /* A holder of the record sees the deletion. */
    EXPECT_TRUE(held->isDisabled());
    EXPECT_FALSE(SpaceDatabase::get(second.id));

    loadSpaces();
    EXPECT_EQ(SpaceDatabase::getSpaceCount(), 1u);
    // The counter line keeps 2 as the highest ID, so the next creation skips it and gets 3.
    EXPECT_EQ(SpaceDatabase::getHighestSpaceID(), 2u);
    EXPECT_EQ(create("c").id, 3u);
}

TEST_F(SpaceDatabaseTest, UnknownIDsAreIgnoredAndNothingIsSaved) {
    create("a");
    std::string before = readFile(dbPath());
    // Unknown IDs are ignored without error, and no save rewrites the file.
    SpaceDatabase::deleteSpace(99);
    SpaceDatabase::setSpaceDeleted(99);
    SpaceDatabase::setSpaceSize(99, 5);
    EXPECT_EQ(readFile(dbPath()), before);
    EXPECT_EQ(SpaceDatabase::getSpaceSize(99), 0u);
    EXPECT_FALSE(SpaceDatabase::get(99));
}

TEST_F(SpaceDatabaseTest, EnumerationIsInAscendingIDOrderAndEndsWithNone) {
    for (const char *title : {"a", "b", "c"})
        create(title);
    SpaceDatabase::deleteSpace(2);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0;; i++) {
        // enumSpaces takes a position, not an ID. Once space 2 is deleted, position 1 yields space
        // 3, and a position past the end gives null.
        CSRef<BVSpace> space(SpaceDatabase::enumSpaces(i));
        if (!space)
            break;
        ids.push_back(space->spaceID);
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 3}));
}

TEST_F(SpaceDatabaseTest, SizesAndTheDeletedBitStayInMemory) {
    CreatedSpace space = create("a");
    SpaceDatabase::setSpaceSize(space.id, 12345);
    SpaceDatabase::setSpaceDeleted(space.id);
    EXPECT_EQ(SpaceDatabase::getSpaceSize(space.id), 12345u);
    CSRef<BVSpace> record(SpaceDatabase::get(space.id));
    // The deleted bit is the only flag set.
    EXPECT_EQ(record->flags.load(), BVSpace::FLAG_DELETED);
    EXPECT_TRUE(record->isDisabled());
}

/* Lines that make no space but may raise the counter. */
struct LoadCase {
    const char *name;
    std::string content;
    uint32_t spaces;
    uint32_t highest;
};

class SpaceDatabaseLoadTest : public SpaceDatabaseTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(SpaceDatabaseLoadTest, Loads) {
    writeFile(dbPath(), GetParam().content);
    loadSpaces();
    EXPECT_EQ(SpaceDatabase::getSpaceCount(), GetParam().spaces);
    EXPECT_EQ(SpaceDatabase::getHighestSpaceID(), GetParam().highest);
}

// Every ID line raises the counter to the largest ID seen, not the last one, so "4", "9", "2"
// gives 9. Lines without a key make no space, and blank lines and carriage returns are passed
// over.
INSTANTIATE_TEST_SUITE_P(Lines, SpaceDatabaseLoadTest,
                         ::testing::Values(LoadCase{"OnlyAnID", "7\n", 0, 7},
                                           LoadCase{"EmptyKeyField", "3\tTitle\t\n", 0, 3},
                                           LoadCase{"NoTitleField", "4\n9\n2\n", 0, 9},
                                           LoadCase{"EmptyLines", "\n\n5\t\t\n\n", 0, 5},
                                           LoadCase{"CarriageReturns", "6\t\t\r\n8\t\t\r", 0, 8}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SpaceDatabaseTest, ASpaceLineLoadsWithAnyLineEnd) {
    create("x");
    std::string text = readFile(dbPath());
    std::string line = linesOf(text)[0];
    // The saved space line gets a CRLF end and is followed by a counter line of 5, which raises
    // the highest ID above the space's own 1.
    writeFile(dbPath(), line + "\r\n5\t\t\r\n");
    loadSpaces();
    EXPECT_EQ(SpaceDatabase::getSpaceCount(), 1u);
    EXPECT_EQ(SpaceDatabase::getHighestSpaceID(), 5u);
}

TEST_F(SpaceDatabaseTest, FourFieldsStopTheLoad) {
    writeFile(dbPath(), "1\tTitle\tABCD\textra\n");
    std::string message;
    // The message carries the file's path.
    EXPECT_EQ(errorOf([] { SpaceDatabase::loadSpaces(); }, &message), CS_ERR_GENERIC);
    EXPECT_EQ(message, "Too many fields in space database: " + dbPath().string());
}

TEST_F(SpaceDatabaseTest, AKeyThatDoesNotDecryptStopsTheLoadWithTheCodecError) {
    /* Version 1, then 28 bytes that are no encryption of anything under the server key. */
    writeFile(dbPath(), "1\tTitle\t0100" + std::string(56, 'A') + "\n");
    LogCapture log;
    std::string message;
    // The codec's error code -25104 is passed through unchanged, and the message and both log
    // lines must match word for word.
    EXPECT_EQ(errorOf([] { SpaceDatabase::loadSpaces(); }, &message), -25104);
    EXPECT_EQ(message, "AES decode error- curruption detected");
    std::string text = log.text();
    EXPECT_NE(text.find("[Error] An error occurred while decypting space key in the\n"), std::string::npos);
    EXPECT_NE(text.find("[Error] Space Database (space-db file)\n"), std::string::npos);
}

TEST_F(SpaceDatabaseTest, AKeyUnderAnotherServerKeyIsRefused) {
    /* A well-formed encrypted buffer of 8 bytes, but not under this server's key. */
    uint8_t otherKey[16] = {1, 2, 3};
    uint8_t plain[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    uint8_t encrypted[30];
    // The 8 bytes encrypt into 30, the size of a stored key field, which is written as 60 hex
    // digits.
    CSAESBuffer::encodeBuffer(otherKey, plain, 8, encrypted, sizeof(encrypted));
    char hex[61];
    cs_bin_to_hex(hex, encrypted, sizeof(encrypted));
    writeFile(dbPath(), std::string("1\tTitle\t") + hex + "\n");
    LogCapture log;
    EXPECT_EQ(errorOf([] { SpaceDatabase::loadSpaces(); }), -25104);
}

TEST_F(SpaceDatabaseTest, AMissingFileStopsTheLoadWithItsLogLines) {
    fs::remove(dbPath());
    LogCapture log;
    // Without the file the load stops with ENOENT, and the log says where it looked and how to
    // create an empty file.
    EXPECT_EQ(errorOf([] { SpaceDatabase::loadSpaces(); }), ENOENT);
    std::string text = log.text();
    EXPECT_NE(text.find("[Error] Cannot find Space Database file: '" + dbPath().string() + "'\n"),
              std::string::npos);
    EXPECT_NE(text.find("[Note] Please check the repository-path system parameter.\n"), std::string::npos);
    EXPECT_NE(text.find("[Note] If correct then create an empty file called 'space-db'\n"),
              std::string::npos);
    EXPECT_NE(text.find("[Note] in this location.\n"), std::string::npos);
}

TEST_F(SpaceDatabaseTest, OnlyTheNewVersionPresentIsRenamedAndLoaded) {
    create("a");
    // Only the new version is left; the load renames it to space-db before reading.
    fs::rename(dbPath(), newVersionPath());
    loadSpaces();
    EXPECT_TRUE(fs::exists(dbPath()));
    EXPECT_FALSE(fs::exists(newVersionPath()));
    EXPECT_EQ(SpaceDatabase::getSpaceCount(), 1u);
}

TEST_F(SpaceDatabaseTest, BothVersionsPresentKeepsTheOldFile) {
    create("a");
    // With both files present, the new version is dropped and the old file loaded, so the highest
    // ID stays 1 and never becomes 9.
    writeFile(newVersionPath(), "9\t\t\n"); /* a save stopped half-way */
    loadSpaces();
    EXPECT_FALSE(fs::exists(newVersionPath()));
    EXPECT_EQ(SpaceDatabase::getSpaceCount(), 1u);
    EXPECT_EQ(SpaceDatabase::getHighestSpaceID(), 1u);
}

TEST_F(SpaceDatabaseTest, AFailedSaveKeepsTheOldFileAndMakesNoSpace) {
    create("a");
    std::string before = readFile(dbPath());
    /* A directory in the way of the new version makes the save fail. */
    fs::create_directory(newVersionPath());
    char key[BVSpace::KEY_TEXT_SIZE];
    // The creation throws, and the old file and the space count stay as they were.
    EXPECT_NE(errorOf([&] { SpaceDatabase::createSpace("b", key); }), 0);
    EXPECT_EQ(readFile(dbPath()), before);
    EXPECT_EQ(SpaceDatabase::getSpaceCount(), 1u);
    fs::remove(newVersionPath());
    /* The failed ID stays used up. */
    EXPECT_EQ(create("c").id, 3u);
}

TEST_F(SpaceDatabaseTest, TitlesAreStoredOnlyWhenAskedFor) {
    // With "no" the title field is written empty, but a later save with "yes" writes every title
    // held in memory, including the earlier hidden one.
    setParameter("store-space-titles", "no");
    CreatedSpace hidden = create("Secret");
    EXPECT_EQ(fieldsOf(linesOf(readFile(dbPath()))[0])[1], "");
    /* Kept in memory until the next start. */
    EXPECT_EQ(titleOf(hidden.id), "Secret");

    setParameter("store-space-titles", "yes");
    CreatedSpace shown = create("Open");
    std::vector<std::string> lines = linesOf(readFile(dbPath()));
    EXPECT_EQ(fieldsOf(lines[0])[1], "Secret");
    EXPECT_EQ(fieldsOf(lines[1])[1], "Open");

    setParameter("store-space-titles", "no");
    SpaceDatabase::deleteSpace(99999); /* unknown: no save */
    // An unknown deletion saves nothing, so this creation is what rewrites the file without
    // titles, and after the reload both titles are empty.
    create("x");
    loadSpaces();
    EXPECT_EQ(titleOf(hidden.id), "");
    EXPECT_EQ(titleOf(shown.id), "");
}

TEST_F(SpaceDatabaseTest, ControlCharactersInATitleBecomeBlanks) {
    setParameter("store-space-titles", "yes");
    // The literal is split after "\x01" so that "e" is not read as part of the hex escape.
    CreatedSpace space = create("a\tb\nc\rd\x01"
                                "e\x1f");
    // Tabs, newlines, carriage returns and other control bytes each become a blank. The line keeps
    // its three fields, the file its two lines, and a reload gives the same title.
    EXPECT_EQ(titleOf(space.id), "a b c d e ");
    std::vector<std::string> lines = linesOf(readFile(dbPath()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(fieldsOf(lines[0]).size(), 3u);

    loadSpaces();
    EXPECT_EQ(SpaceDatabase::getSpaceCount(), 1u);
    EXPECT_EQ(titleOf(space.id), "a b c d e ");
}

TEST_F(SpaceDatabaseTest, ASpaceWithoutTitleSavesAnEmptyTitle) {
    setParameter("store-space-titles", "yes");
    // A null title stays null in memory, is saved as an empty field and still loads as one space.
    CreatedSpace space = create(nullptr);
    EXPECT_EQ(titleOf(space.id), "<no title>");
    EXPECT_EQ(fieldsOf(linesOf(readFile(dbPath()))[0])[1], "");
    loadSpaces();
    EXPECT_EQ(SpaceDatabase::getSpaceCount(), 1u);
}

} // namespace
