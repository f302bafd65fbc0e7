/*
 * Tests MimeFileExtensions, which reads a mime.types-style file into a CSOrderedList keyed by
 * extension and looks types up in it. Each line names a type followed by extensions separated by
 * spaces or tabs. The cases check case-insensitive lookup, skipped comments and extension-less
 * lines, a later line winning for a repeated extension, and the error path for a missing file.
 */
#include "CSLog.h"
#include "CSStorage.h"
#include "CSString.h"
#include "Mime_merq.h"
#include "TestContext.h"
#include "dodaz/TempDirectory.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <string>

namespace {

using ::testing::HasSubstr;

class MimeTest : public TempDirectory {
protected:
    /* Loads `text` as a "mime.types" file into the test's table. */
    void load(const std::string &text) {
        writeFile("mime.types", text);
        // at() gives the path inside the test's temporary directory where writeFile put the text.
        MimeFileExtensions::loadFile(&myTable, at("mime.types").c_str());
    }
    /* The type of an extension, or "" when there is none. */
    std::string typeOf(const char *extension) {
        CSString *type = MimeFileExtensions::lookup(&myTable, extension);
        // A null result from lookup becomes the empty string, so a missing type compares equal to
        // "".
        return type ? type->getCString() : "";
    }

    CSOrderedList myTable;
};

TEST_F(MimeTest, ExtensionsMapToTheTypeOfTheirLine) {
    load("text/plain txt text\n"
         "image/jpeg\tjpg jpeg  JPE\n"
         "\n"
         "application/pdf pdf\n");
    // Six entries: txt and text, then jpg, jpeg and JPE (a tab and a double space both separate),
    // then pdf; the empty line adds nothing.
    EXPECT_EQ(myTable.size(), 6u);
    const struct {
        const char *extension;
        const char *type;
    } cases[] = {
        {"txt", "text/plain"},
        {"text", "text/plain"},
        {"jpg", "image/jpeg"},
        {"JPG", "image/jpeg"},
        {"Jpeg", "image/jpeg"},
        {"jpe", "image/jpeg"},
        {"pdf", "application/pdf"},
        {"PDF", "application/pdf"},
        {"png", ""},
        {"", ""},
        {"tx", ""},
        {"txtx", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(typeOf(c.extension), c.type) << c.extension;
    EXPECT_EQ(MimeFileExtensions::lookup(&myTable, nullptr), nullptr);
    EXPECT_EQ(MimeFileExtensions::lookup(nullptr, "txt"), nullptr);
}

TEST_F(MimeTest, TypesWithoutExtensionsAndCommentsAddNothing) {
    load("# a comment line\n"
         "text/plain\n"
         "# text/html html\n"
         "image/png png\n"
         "   # indented comment\n"
         "text/css css\n");
    EXPECT_EQ(myTable.size(), 2u);
    EXPECT_EQ(typeOf("png"), "image/png");
    EXPECT_EQ(typeOf("css"), "text/css");
    EXPECT_EQ(typeOf("html"), "");
}

TEST_F(MimeTest, AnExtensionNamedTwiceTakesTheLaterType) {
    load("text/plain txt\ntext/x-other TXT\n");
    // Size 1 shows that "txt" and "TXT" are one key; the second line's type replaced the first.
    EXPECT_EQ(myTable.size(), 1u);
    EXPECT_EQ(typeOf("txt"), "text/x-other");
}

TEST_F(MimeTest, UpperCaseOrderingKeepsEveryKeyFindable) {
    /* "_" lies between the upper and the lower case letters: only an upper-case comparison sorts it
     * consistently. */
    load("a/b a_b aZb AAB a[b A`B\n");
    // Each key is stored in one case and must be found from the other, including those with "_",
    // "[" and "`".
    for (const char *extension : {"A_B", "azb", "aab", "A[B", "a`b"})
        EXPECT_EQ(typeOf(extension), "a/b") << extension;
}

TEST_F(MimeTest, AMissingFileIsLoggedAndRefused) {
    LogCapture log;
    std::string missing = at("nowhere.types");
    // errorOf returns the error code the load raised; ENOENT shows the file system's error is
    // passed on, and the table stays empty.
    int32_t error = errorOf([&] { MimeFileExtensions::loadFile(&myTable, missing.c_str()); });
    std::string text = log.text();
    EXPECT_EQ(error, ENOENT);
    EXPECT_THAT(text, HasSubstr("[Error] "));
    EXPECT_THAT(text, HasSubstr("Cannot find MIME/File extension mapping file: '" + missing + "'\n"));
    EXPECT_EQ(myTable.size(), 0u);
}

} // namespace
