/*
 * Tests CSPath, which builds, joins and trims path text and acts on the files and directories it
 * names. The table tests check join and trim rules as text only. The helper tests cover the free
 * functions that pick names and extensions out of path text. The CSPathTest fixture builds real
 * trees under a temporary directory and checks status, creation, emptying, removal, copying,
 * moving and renaming through the filesystem. The last test runs several threads that race to move
 * files onto one name.
 */
#include "CSFile.h"
#include "CSPath.h"
#include "CSString.h"
#include "TestContext.h"
#include "dodaz/TempDirectory.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Joins relative onto a path built from base and returns the joined text, so each table row is
// only three strings. The CSRef takes the new path.
std::string joined(const char *base, const char *relative) {
    CSRef<CSPath> path(CSPath::newPath(CSPath::newPath(base), relative));
    return path->getCString();
}

struct JoinCase {
    const char *base;
    const char *relative;
    const char *expected;
};

} // namespace

TEST(CSPathJoin, Table) {
    // Both separators are accepted, and a join adds '/' while the base keeps its own text, so
    // "b\x" + ".\y" gives "b\x/y". An absolute relative part replaces the base. Climbing from a
    // relative start can give "", as with "b" + "../..". Climbing never goes above the root, so
    // "/a" + "../../x" gives "/x".
    const JoinCase cases[] = {
        {"b/x", "../y", "b/y"},
        {"b\\x", "..\\y", "b\\y"},
        {"b/x", "./y", "b/x/y"},
        {"b\\x", ".\\y", "b\\x/y"},
        {"b/x", "/abs/z", "/abs/z"},
        {"b\\x", "\\abs\\z", "\\abs\\z"},
        {"b/x", "/abs/z/", "/abs/z"},
        {"b/x", "", "b/x"},
        {"b/x", "y/", "b/x/y"},
        {"b/x", "y//z", "b/x/y/z"},
        {"b/x", "y\\z", "b/x/y/z"},
        {"a/b/c", "../../d/./e", "a/d/e"},
        {"b", "../..", ""},
        {"b", "..", ""},
        {"/", "..", "/"},
        {"/a", "..", "/"},
        {"/a", "../../x", "/x"},
        {"", "y", "y"},
    };
    for (const JoinCase &c : cases) {
        // Names the failing row in the output, because all rows share one EXPECT.
        SCOPED_TRACE(std::string(c.base) + " + " + c.relative);
        EXPECT_EQ(joined(c.base, c.relative), c.expected);
    }
}

TEST(CSPathJoin, TrailingSeparatorsAreDropped) {
    // A single trailing separator of either kind, or a run of them, is dropped. A lone root
    // separator is kept, because dropping it would turn "/" into "".
    const std::pair<const char *, const char *> cases[] = {
        {"a\\", "a"}, {"\\", "\\"}, {"a/", "a"}, {"/", "/"}, {"a//", "a"}, {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        CSRef<CSPath> path(CSPath::newPath(c.first));
        EXPECT_STREQ(path->getCString(), c.second);
    }
    // The last name starts after the last separator of either kind, here the backslash.
    CSRef<CSPath> path(CSPath::newPath("dir/sub\\name.txt"));
    EXPECT_STREQ(path->getNameCString(), "name.txt");
}

TEST(CSPathJoin, NullTextIsAnAssertion) {
    EXPECT_EQ(errorOf([] { CSPath::newPath(static_cast<const char *>(nullptr)); }), CS_ERR_ASSERTION);
    // The error text is checked too, so a different assertion with the same code would not pass.
    EXPECT_NE(strstr(CSException::current().getMessage(), "Initial string may not be NULL"), nullptr);
}

TEST(CSPathJoin, PathsOverTheLimitAreRefusedNotCut) {
    // CS_PATH_MAX characters leave no room for the terminator, so the path is refused with
    // ENAMETOOLONG and not cut short.
    std::string longText(CS_PATH_MAX, 'a');
    EXPECT_EQ(errorOf([&] { CSPath::newPath(longText.c_str()); }), ENAMETOOLONG);

    // The base has CS_PATH_MAX - 99 characters and is joined with '/' and 200 more. The result is
    // past the limit even though each part fits alone.
    std::string base = "/" + std::string(CS_PATH_MAX - 100, 'b');
    std::string relative(200, 'c');
    EXPECT_EQ(errorOf([&] { CSPath::newPath(CSPath::newPath(base.c_str()), relative.c_str()); }),
              ENAMETOOLONG);
    // A relative part that is absolute replaces the base, but its own CS_PATH_MAX + 1 characters
    // are still checked.
    EXPECT_EQ(errorOf([&] { CSPath::newPath(CSPath::newPath("x"), ("/" + longText).c_str()); }),
              ENAMETOOLONG);
    /* The largest path that fits is taken whole. */
    std::string fits(CS_PATH_MAX - 1, 'd');
    CSRef<CSPath> path(CSPath::newPath(fits.c_str()));
    EXPECT_EQ(strlen(path->getCString()), CS_PATH_MAX - 1);
}

TEST(CSPathText, Helpers) {
    // A trailing separator gives an empty last name, and a path with no separator is all name.
    EXPECT_STREQ(cs_last_name_of_path("a/b\\c"), "c");
    EXPECT_STREQ(cs_last_name_of_path("a/b/"), "");
    EXPECT_STREQ(cs_last_name_of_path("name"), "name");

    // Only one trailing separator is stripped before the last component is taken. So "a/b//" ends
    // in an empty component and gives "".
    const std::pair<const char *, const char *> directories[] = {
        {"a/b/", "b"}, {"a\\b", "b"}, {"b", "b"}, {"a/b//", ""}};
    for (const auto &c : directories) {
        char result[CS_PATH_MAX];
        cs_last_directory_of_path(result, sizeof(result), c.first);
        EXPECT_STREQ(result, c.second) << c.first;
    }
    char small[4];
    // "long/name" gives "name", which needs five bytes with its terminator. A four-byte buffer is
    // refused with ENAMETOOLONG and not cut short.
    EXPECT_EQ(errorOf([&] { cs_last_directory_of_path(small, sizeof(small), "long/name"); }), ENAMETOOLONG);

    // Only the last name is searched, so the dot in "dir.x" is ignored. The text after the last
    // dot is returned, which is empty for a trailing dot. nullptr is returned when the name has no
    // dot at all.
    EXPECT_STREQ(cs_find_extension("dir.x/file.txt"), "txt");
    EXPECT_STREQ(cs_find_extension("a.tar.gz"), "gz");
    EXPECT_STREQ(cs_find_extension("file."), "");
    EXPECT_EQ(cs_find_extension("dir.x/file"), nullptr);

    // One trailing separator is removed in place. A lone "/" is kept as the root.
    const std::pair<const char *, const char *> trimmed[] = {
        {"a/", "a"}, {"a\\", "a"}, {"/", "/"}, {"a", "a"}};
    for (const auto &c : trimmed) {
        // Eight bytes hold every input in the table with its terminator.
        char text[8];
        strcpy(text, c.first);
        cs_remove_dir_char(text);
        EXPECT_STREQ(text, c.second) << c.first;
    }
}

class CSPathTest : public TempDirectory {
protected:
    // Returns a new reference that the caller must wrap in a CSRef.
    CSPath *path(const std::string &relative) const { return CSPath::newPath(at(relative).c_str()); }

    /* root/f1, root/d1/f2, root/d1/d2/f3 and the empty root/d3. */
    void makeTree(const std::string &root) {
        writeFile(root + "/f1", "one");
        writeFile(root + "/d1/f2", "two");
        writeFile(root + "/d1/d2/f3", "three");
        fs::create_directories(at(root + "/d3"));
    }

    // Lists every entry below root relative to it, with '/' added to directories. The list is
    // sorted so that comparisons do not depend on the order the directory iterator returns.
    std::vector<std::string> listTree(const std::string &root) const {
        std::vector<std::string> names;
        for (const auto &entry : fs::recursive_directory_iterator(at(root)))
            names.push_back(fs::relative(entry.path(), at(root)).string() +
                            (entry.is_directory() ? "/" : ""));
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(CSPathTest, StatusOfFilesAndDirectories) {
    writeFile("file", "12345");
    CSRef<CSPath> file(path("file"));
    CSRef<CSPath> missing(path("missing"));
    CSRef<CSPath> dir(path(""));
    // isDir starts true so the test can see that exists() writes false for a plain file.
    bool isDir = true;
    EXPECT_TRUE(file->exists(&isDir));
    EXPECT_FALSE(isDir);
    EXPECT_EQ(file->getSize(), 5u);
    EXPECT_FALSE(file->isDir());
    EXPECT_TRUE(dir->isDir());
    EXPECT_FALSE(missing->exists());
    EXPECT_EQ(errorOf([&] { missing->getSize(); }), ENOENT);
    // The failure message must name the missing path.
    EXPECT_NE(strstr(CSException::current().getMessage(), at("missing").c_str()), nullptr);
}

TEST_F(CSPathTest, MakePath) {
    CSRef<CSPath> chain(path("one/two/three"));
    chain->makePath();
    EXPECT_TRUE(fs::is_directory(at("one/two/three")));
    // A second makePath on a chain that already exists must not fail.
    chain->makePath();

    writeFile("file", "x");
    CSRef<CSPath> file(path("file"));
    EXPECT_EQ(errorOf([&] { file->makePath(); }), EEXIST);
    CSRef<CSPath> below(path("file/sub"));
    // A path below a plain file also fails with EEXIST, because its first existing part is not a
    // directory.
    EXPECT_EQ(errorOf([&] { below->makePath(); }), EEXIST);
}

TEST_F(CSPathTest, EmptyDirLeavesOnlyTheTop) {
    makeTree("top");
    CSRef<CSPath> top(path("top"));
    // emptyDir removes every file and subdirectory but keeps the directory itself.
    top->emptyDir();
    EXPECT_TRUE(fs::is_directory(at("top")));
    EXPECT_TRUE(listTree("top").empty());
    EXPECT_TRUE(top->isEmpty());
}

TEST_F(CSPathTest, EmptyPathKeepsEveryDirectory) {
    makeTree("top");
    CSRef<CSPath> top(path("top"));
    // emptyPath removes only files, so every directory, including the already empty d3, survives.
    top->emptyPath();
    EXPECT_EQ(listTree("top"), (std::vector<std::string>{"d1/", "d1/d2/", "d3/"}));
}

TEST_F(CSPathTest, EmptyingWhatIsNoDirectory) {
    writeFile("file", "x");
    CSRef<CSPath> file(path("file"));
    CSRef<CSPath> missing(path("missing"));
    EXPECT_EQ(errorOf([&] { file->emptyDir(); }), ENOTDIR);
    EXPECT_EQ(errorOf([&] { file->emptyPath(); }), ENOTDIR);
    // Emptying a path that does not exist is not an error, but emptying a plain file is (ENOTDIR)
    // and leaves it alone.
    EXPECT_EQ(errorOf([&] { missing->emptyDir(); }), 0);
    EXPECT_EQ(errorOf([&] { missing->emptyPath(); }), 0);
    EXPECT_EQ(readFile("file"), "x");
}

TEST_F(CSPathTest, RemoveFilesTreesAndNothing) {
    makeTree("top");
    writeFile("file", "x");
    // remove() deletes a whole tree, a single file, or nothing, without an error for the missing
    // name.
    for (const char *name : {"top", "file", "missing"}) {
        SCOPED_TRACE(name);
        CSRef<CSPath> p(path(name));
        p->remove();
        EXPECT_FALSE(exists(name));
    }
}

TEST_F(CSPathTest, WalksDoNotFollowLinks) {
    writeFile("outside/keep.txt", "keep");
    makeTree("top");
    fs::create_directory_symlink(at("outside"), at("top/dirlink"));
    fs::create_symlink(at("outside/keep.txt"), at("top/filelink"));
    // A link to a directory is not treated as a directory. emptyDir and copyDir on toplink both
    // fail with ENOTDIR instead of working on the target.
    fs::create_directory_symlink(at("outside"), at("toplink"));

    CSRef<CSPath> topLink(path("toplink"));
    EXPECT_EQ(errorOf([&] { topLink->emptyDir(); }), ENOTDIR);
    EXPECT_EQ(errorOf([&] { topLink->copyDir(CSRef<CSPath>(path("copies")).get(), false); }), ENOTDIR);

    CSRef<CSPath> copies(path("copies"));
    CSRef<CSPath> top(path("top"));
    top->copyDir(copies.get(), false);
    // The copy holds none of the links from inside top, so links are skipped, not copied or
    // followed.
    EXPECT_EQ(listTree("copies/top"),
              (std::vector<std::string>{"d1/", "d1/d2/", "d1/d2/f3", "d1/f2", "d3/", "f1"}));

    // Emptying and removing delete the links themselves and never what they point to. keep.txt
    // below must survive.
    top->emptyPath();
    EXPECT_FALSE(exists("top/dirlink"));
    EXPECT_FALSE(exists("top/filelink"));
    top->remove();
    topLink->remove();
    EXPECT_FALSE(exists("top"));
    EXPECT_FALSE(exists("toplink"));
    EXPECT_EQ(readFile("outside/keep.txt"), "keep");
}

TEST_F(CSPathTest, CopyFile) {
    // 200000 bytes whose values change along the file. Any dropped, repeated or reordered part of
    // the copy makes the contents differ.
    std::string big(200000, 0);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 7 + i / 65536);
    writeFile("big", big);
    fs::create_directory(at("dest"));
    CSRef<CSPath> source(path("big"));
    CSRef<CSPath> dest(path("dest"));
    // A directory as the target puts the copy inside it under the source's name. A second copy
    // finds dest/big and fails with EEXIST.
    source->copyFile(dest.get(), false);
    EXPECT_EQ(readFile("dest/big"), big);
    EXPECT_EQ(errorOf([&] { source->copyFile(dest.get(), false); }), EEXIST);

    writeFile("small", "small");
    CSRef<CSPath> small(path("small"));
    CSRef<CSPath> named(path("dest/big"));
    // Naming an existing file as the target fails unless overwrite is true, and then the contents
    // are replaced.
    EXPECT_EQ(errorOf([&] { small->copyFile(named.get(), false); }), EEXIST);
    small->copyFile(named.get(), true);
    EXPECT_EQ(readFile("dest/big"), "small");

    CSRef<CSPath> newName(path("dest/new"));
    small->copyFile(newName.get(), false);
    EXPECT_EQ(readFile("dest/new"), "small");
}

TEST_F(CSPathTest, CopyFileOntoItselfKeepsTheData) {
    writeFile("dir/file", "precious");
    CSRef<CSPath> file(path("dir/file"));
    CSRef<CSPath> dir(path("dir"));
    // Both targets resolve to the source file itself, once directly and once through its
    // directory. Each is refused with EINVAL even with overwrite, so the data is never truncated.
    EXPECT_EQ(errorOf([&] { file->copyFile(file.get(), true); }), EINVAL);
    EXPECT_EQ(errorOf([&] { file->copyFile(dir.get(), true); }), EINVAL);
    EXPECT_EQ(readFile("dir/file"), "precious");
}

TEST_F(CSPathTest, CopyDir) {
    makeTree("src");
    fs::create_directory(at("dest"));
    CSRef<CSPath> src(path("src"));
    CSRef<CSPath> dest(path("dest"));
    // The tree is copied into dest as dest/src. A second copy without overwrite fails with EEXIST.
    src->copyDir(dest.get(), false);
    EXPECT_EQ(listTree("dest/src"), listTree("src"));
    EXPECT_EQ(readFile("dest/src/d1/d2/f3"), "three");

    EXPECT_EQ(errorOf([&] { src->copyDir(dest.get(), false); }), EEXIST);

    writeFile("dest/src/stale", "old");
    // With overwrite the old copy is replaced, not merged, so the extra "stale" file is gone
    // afterwards.
    src->copyDir(dest.get(), true);
    EXPECT_EQ(listTree("dest/src"), listTree("src"));

    writeFile("file", "x");
    CSRef<CSPath> file(path("file"));
    CSRef<CSPath> missing(path("missing"));
    EXPECT_EQ(errorOf([&] { file->copyDir(dest.get(), false); }), ENOTDIR);
    EXPECT_EQ(errorOf([&] { missing->copyDir(dest.get(), false); }), ENOENT);
}

TEST_F(CSPathTest, CopyDirIntoItselfEnds) {
    makeTree("src");
    CSRef<CSPath> src(path("src"));
    // Copying a directory into itself finishes. src/src holds just the original tree, with no
    // src/src/src, so the new copy is not copied again.
    src->copyDir(src.get(), false);
    EXPECT_EQ(listTree("src/src"),
              (std::vector<std::string>{"d1/", "d1/d2/", "d1/d2/f3", "d1/f2", "d3/", "f1"}));
}

TEST_F(CSPathTest, CopyTo) {
    makeTree("src");
    fs::create_directory(at("dest"));
    CSRef<CSPath> dest(path("dest"));
    CSRef<CSPath> dir(path("src"));
    CSRef<CSPath> file(path("src/f1"));
    CSRef<CSPath> missing(path("missing"));
    // copyTo picks the directory or file copy to match what the source is.
    dir->copyTo(dest.get(), false);
    file->copyTo(dest.get(), false);
    EXPECT_EQ(readFile("dest/src/d1/f2"), "two");
    EXPECT_EQ(readFile("dest/f1"), "one");
    EXPECT_EQ(errorOf([&] { missing->copyTo(dest.get(), false); }), ENOENT);
}

TEST_F(CSPathTest, MoveTo) {
    writeFile("a", "A");
    writeFile("b", "B");
    writeFile("dir/b", "other B");
    CSRef<CSPath> a(path("a"));
    CSRef<CSPath> b(path("b"));
    CSRef<CSPath> dir(path("dir"));
    CSRef<CSPath> missing(path("missing"));

    a->moveTo(dir.get());
    EXPECT_EQ(readFile("dir/a"), "A");
    EXPECT_FALSE(exists("a"));
    // moveTo changes the filesystem only. The CSPath still holds the old text.
    EXPECT_STREQ(a->getCString(), at("a").c_str()) << "a move keeps the old text";

    // A name that already exists in the target directory gives EEXIST. A target that is a plain
    // file gives ENOTDIR, and the message names it. In each case both files are left as they were.
    EXPECT_EQ(errorOf([&] { b->moveTo(dir.get()); }), EEXIST);
    CSRef<CSPath> dirA(path("dir/a"));
    EXPECT_EQ(errorOf([&] { b->moveTo(dirA.get()); }), ENOTDIR);
    EXPECT_NE(strstr(CSException::current().getMessage(), at("dir/a").c_str()), nullptr);
    EXPECT_EQ(errorOf([&] { missing->moveTo(dir.get()); }), ENOENT);
    EXPECT_EQ(readFile("b"), "B");
    EXPECT_EQ(readFile("dir/b"), "other B");

    CSRef<CSPath> renamedDir(path("moved"));
    // A target that does not exist yet renames the directory to that name.
    dir->moveTo(renamedDir.get());
    EXPECT_EQ(readFile("moved/a"), "A");
}

TEST_F(CSPathTest, RenameWithinItsDirectory) {
    writeFile("dir/a", "A");
    writeFile("dir/b", "B");
    CSRef<CSPath> a(path("dir/a"));
    // Renaming onto an existing name fails and leaves both files unchanged.
    EXPECT_EQ(errorOf([&] { a->rename("b"); }), EEXIST);
    EXPECT_EQ(readFile("dir/a"), "A");
    EXPECT_EQ(readFile("dir/b"), "B");

    a->rename("c");
    // A rename, unlike moveTo, updates the path's own text to the new name.
    EXPECT_STREQ(a->getCString(), at("dir/c").c_str());
    EXPECT_EQ(readFile("dir/c"), "A");
    EXPECT_FALSE(exists("dir/a"));

    // The new name must be one plain name. Empty text, "." and "..", and anything with either
    // separator are refused with EINVAL before anything is renamed.
    for (const char *bad : {"", ".", "..", "../escape", "sub/name", "sub\\name"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(errorOf([&] { a->rename(bad); }), EINVAL);
    }
    EXPECT_EQ(readFile("dir/c"), "A");
    std::string tooLong(CS_PATH_MAX, 'n');
    EXPECT_EQ(errorOf([&] { a->rename(tooLong.c_str()); }), ENAMETOOLONG);

    CSRef<CSPath> gone(path("dir/gone"));
    EXPECT_EQ(errorOf([&] { gone->rename("other"); }), ENOENT);
}

TEST_F(CSPathTest, RenameOfARelativePathStaysRelative) {
    writeFile("here", "x");
    char cwd[CS_PATH_MAX];
    // A relative CSPath resolves against the working directory, so it is moved to the fixture
    // root. errorOf catches a failed rename, so the old directory is always restored before any
    // check runs.
    CSSys::sys_getcwd(cwd, sizeof(cwd));
    CSSys::sys_setcwd(myRoot.c_str());
    CSRef<CSPath> here(CSPath::newPath("here"));
    int32_t err = errorOf([&] { here->rename("there"); });
    CSSys::sys_setcwd(cwd);
    EXPECT_EQ(err, 0);
    // The text stays relative after the rename, and only the last name changes.
    EXPECT_STREQ(here->getCString(), "there");
    EXPECT_EQ(readFile("there"), "x");
}

namespace {

/* Moves its own file onto a shared name and notes whether it won. */
class MovingThread : public CSThread {
public:
    MovingThread(std::string from, std::string to) : myFrom(std::move(from)), myTo(std::move(to)) {}
    // Runs on its own thread. It records only whether its move ended without an error, and myMoved
    // is read after join().
    uint32_t run() override {
        CSRef<CSPath> from(CSPath::newPath(myFrom.c_str()));
        CSRef<CSPath> to(CSPath::newPath(myTo.c_str()));
        myMoved = errorOf([&] { from->move(to.get()); }) == 0;
        return 0;
    }
    bool myMoved = false;

private:
    std::string myFrom, myTo;
};

} // namespace

TEST_F(CSPathTest, ConcurrentMovesOntoOneNameHaveOneWinner) {
    constexpr int THREADS = 4;
    std::vector<CSRef<MovingThread>> threads;
    // Each thread gets its own source file, and all of them share one target name.
    for (int i = 0; i < THREADS; i++) {
        writeFile("src" + std::to_string(i), std::to_string(i));
        threads.emplace_back(new MovingThread(at("src" + std::to_string(i)), at("target")));
    }
    for (auto &t : threads)
        t->start();
    int winners = 0;
    for (auto &t : threads) {
        t->join();
        winners += t->myMoved ? 1 : 0;
    }
    // Exactly one move may succeed. The three losers' source files must still exist, so a move
    // never replaces a target that already exists.
    EXPECT_EQ(winners, 1);
    int left = 0;
    for (int i = 0; i < THREADS; i++)
        left += exists("src" + std::to_string(i)) ? 1 : 0;
    EXPECT_EQ(left, THREADS - 1);
}

TEST_F(CSPathTest, IsEmpty) {
    writeFile("full/file", "x");
    fs::create_directory(at("empty"));
    // A missing path counts as empty, and a plain file never does.
    const std::pair<const char *, bool> cases[] = {
        {"missing", true}, {"empty", true}, {"full", false}, {"full/file", false}};
    for (const auto &c : cases) {
        CSRef<CSPath> p(path(c.first));
        EXPECT_EQ(p->isEmpty(), c.second) << c.first;
    }
}

TEST_F(CSPathTest, TouchAndCreate) {
    CSRef<CSPath> deep(path("new/dirs/file"));
    // Without parent creation, touch fails with ENOENT and creates nothing at all, not even the
    // first directory.
    EXPECT_EQ(errorOf([&] { deep->touch(false); }), ENOENT);
    EXPECT_FALSE(exists("new"));
    deep->touch(true);
    EXPECT_TRUE(exists("new/dirs/file"));

    writeFile("kept", "content");
    CSRef<CSPath> kept(path("kept"));
    // Touching an existing file keeps its contents.
    kept->touch(false);
    EXPECT_EQ(readFile("kept"), "content");

    CSRef<CSPath> made(path("made/here"));
    // createFile also creates the missing directory "made". The file's mode reports CREATE
    // together with the requested TRUNCATE.
    CSRef<CSFile> created(made->createFile(CSFile::TRUNCATE));
    created->write("abc", 0, 3);
    EXPECT_EQ(created->getMode(), CSFile::CREATE | CSFile::TRUNCATE);
    created->close();
    EXPECT_EQ(readFile("made/here"), "abc");
}
