/*
 * Checks directory access on a TempDirectory root: listing names together with a directory flag,
 * the ENOENT error and the path in the message for a missing directory, and that a directory keeps
 * the path text it was built with.
 */
#include "CSDirectory.h"
#include "CSPath.h"
#include "TestContext.h"
#include "dodaz/TempDirectory.h"

#include <cerrno>
#include <set>
#include <string>

using CSDirectoryTest = TempDirectory;

TEST_F(CSDirectoryTest, EnumeratesTheEntriesOfItsPath) {
    writeFile("file", "x");
    writeFile("sub/inner", "y");
    CSRef<CSDirectory> dir(CSDirectory::newDirectory(CSPath::newPath(myRoot.c_str())));
    EXPECT_TRUE(dir->exists());
    dir->open();
    std::set<std::string> names;
    while (dir->next()) {
        names.insert(dir->getEntryName());
        // Only "sub" is a directory; "inner" sits under it and is not listed at this level.
        EXPECT_EQ(dir->entryIsDir(), std::string(dir->getEntryName()) == "sub");
    }
    EXPECT_EQ(names, (std::set<std::string>{"file", "sub"}));
}

TEST_F(CSDirectoryTest, MissingDirectory) {
    CSRef<CSDirectory> dir(CSDirectory::newDirectory(CSPath::newPath(at("missing").c_str())));
    EXPECT_FALSE(dir->exists());
    EXPECT_EQ(errorOf([&] { dir->open(); }), ENOENT);
    EXPECT_NE(strstr(CSException::current().getMessage(), at("missing").c_str()), nullptr);
}

TEST_F(CSDirectoryTest, KeepsItsTextWhenThePathIsRenamed) {
    writeFile("old/file", "x");
    CSRef<CSPath> path(CSPath::newPath(at("old").c_str()));
    CSRef<CSDirectory> dir(CSDirectory::newDirectory(path.retained()));
    path->rename("new");
    // The rename changed the shared path object, yet the directory still reports the old text, and
    // that name no longer exists on disk.
    EXPECT_STREQ(dir->getPathCString(), at("old").c_str());
    EXPECT_FALSE(dir->exists());
}
