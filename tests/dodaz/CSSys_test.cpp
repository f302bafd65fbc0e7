/*
 * Exercises the CSSys wrappers for directory, file, process and clock calls, together with the
 * CSSysDir enumerator and the CSSysFile descriptor class. Each test runs in a TempDirectory
 * fixture: myRoot is a fresh directory, at() builds paths below it, and writeFile, readFile and
 * exists set up or inspect files through other means. Failures are checked with errorOf, which
 * runs a lambda and yields the error number the call failed with, or 0 when it succeeded. Most
 * tests pair a successful call with the specific errno each kind of failure must report.
 */
#include "CSString.h"
#include "CSSys.h"
#include "TestContext.h"
#include "dodaz/TempDirectory.h"

#include <cerrno>
#include <climits>
#include <map>
#include <set>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

namespace fs = std::filesystem;

using CSSysTest = TempDirectory;

// The directory is restored before the comparison so later tests are not left in the temporary
// directory; canonical() is needed because myRoot may lie behind symbolic links that getcwd
// resolves.
TEST_F(CSSysTest, CurrentDirectoryRoundTrip) {
    char before[CS_PATH_MAX];
    CSSys::sys_getcwd(before, sizeof(before));
    CSSys::sys_setcwd(myRoot.c_str());
    char now[CS_PATH_MAX];
    CSSys::sys_getcwd(now, sizeof(now));
    CSSys::sys_setcwd(before);
    EXPECT_EQ(fs::canonical(myRoot).string(), now);

    char tiny[2];
    // A two-byte buffer cannot hold any absolute path, so the call must fail with ERANGE rather
    // than truncate.
    EXPECT_EQ(errorOf([&] { CSSys::sys_getcwd(tiny, sizeof(tiny)); }), ERANGE);
    EXPECT_EQ(errorOf([&] { CSSys::sys_setcwd(at("missing").c_str()); }), ENOENT);
}

TEST_F(CSSysTest, ProcessLiveness) {
    EXPECT_TRUE(CSSys::sys_isAlive(getpid()));
    /* Process 1 exists in every namespace, even when we may not signal it. */
    EXPECT_TRUE(CSSys::sys_isAlive(1));
    /* Process ids stay below the kernel's limit, so the limit itself names no process. */
    long pidMax = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
    ASSERT_GT(pidMax, 1);
    EXPECT_FALSE(CSSys::sys_isAlive((pid_t)pidMax));
    /* 0 and -1 would ask about process groups and "every process". */
    EXPECT_FALSE(CSSys::sys_isAlive(0));
    EXPECT_FALSE(CSSys::sys_isAlive(-1));
}

// The name matches uname's sysname and is cut to fit with a terminator: three bytes hold its first
// two characters. sys_time must fall between two time() readings taken around it.
TEST_F(CSSysTest, OperatingSystemNameAndClock) {
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    char name[100];
    CSSys::sys_getOSName(name, sizeof(name));
    EXPECT_STREQ(name, names.sysname);
    char cut[3];
    CSSys::sys_getOSName(cut, sizeof(cut));
    EXPECT_EQ(std::string(cut), std::string(names.sysname).substr(0, 2));

    int64_t before = (int64_t)time(nullptr);
    int64_t now = CSSys::sys_time();
    EXPECT_GE(now, before);
    EXPECT_LE(now, (int64_t)time(nullptr));

    /* The monotonic clock counts microseconds: a 2 ms sleep moves it by at least 2000. */
    uint64_t start = CSSys::sys_clockMicroseconds();
    usleep(2000);
    uint64_t later = CSSys::sys_clockMicroseconds();
    EXPECT_GE(later - start, 2000u);
    // The upper bound keeps a clock in the wrong unit or a wild jump from passing.
    EXPECT_LT(later - start, 10000000u);
}

// A trailing slash is accepted when creating; creation is not recursive, so a missing parent gives
// ENOENT, and an existing directory gives EEXIST.
TEST_F(CSSysTest, MakeAndRemoveDirectories) {
    CSSys::sys_makeDir(at("trailing/").c_str());
    EXPECT_TRUE(fs::is_directory(at("trailing")));
    EXPECT_EQ(errorOf([&] { CSSys::sys_makeDir(at("trailing").c_str()); }), EEXIST);
    EXPECT_EQ(errorOf([&] { CSSys::sys_makeDir(at("no/such/parent").c_str()); }), ENOENT);

    CSSys::sys_removeDir(at("trailing").c_str());
    EXPECT_FALSE(exists("trailing"));

    writeFile("full/file", "x");
    EXPECT_EQ(errorOf([&] { CSSys::sys_removeDir(at("full").c_str()); }), ENOTEMPTY);
    /* A file is not a missing directory. */
    EXPECT_EQ(errorOf([&] { CSSys::sys_removeDir(at("full/file").c_str()); }), ENOTDIR);
    // Removing a directory as a file is refused with EISDIR.
    EXPECT_EQ(errorOf([&] { CSSys::sys_removeFile(at("full").c_str()); }), EISDIR);
}

// Missing paths, including one below a regular file where the system would report ENOTDIR, count
// as already removed and raise nothing.
TEST_F(CSSysTest, RemovingWhatIsMissingIsSilent) {
    writeFile("file", "x");
    for (const char *missing : {"missing", "missing/deeper", "file/below-a-file"}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(errorOf([&] { CSSys::sys_removeFile(at(missing).c_str()); }), 0);
        EXPECT_EQ(errorOf([&] { CSSys::sys_removeDir(at(missing).c_str()); }), 0);
    }
}

// A name longer than CS_PATH_MAX is refused with ENAMETOOLONG by both makeDir and CSSysDir::open.
TEST_F(CSSysTest, PathsLongerThanTheLimitAreRefused) {
    std::string longPath = myRoot + "/" + std::string(CS_PATH_MAX, 'a');
    EXPECT_EQ(errorOf([&] { CSSys::sys_makeDir(longPath.c_str()); }), ENAMETOOLONG);
    CSSysDir dir;
    EXPECT_EQ(errorOf([&] { dir.open(longPath.c_str()); }), ENAMETOOLONG);
}

// Renaming onto an existing name fails with EEXIST and leaves both files' contents untouched.
TEST_F(CSSysTest, RenameNeverReplaces) {
    writeFile("a", "first");
    writeFile("b", "second");
    EXPECT_EQ(errorOf([&] { CSSys::sys_rename(at("a").c_str(), at("b").c_str()); }), EEXIST);
    EXPECT_EQ(readFile("a"), "first");
    EXPECT_EQ(readFile("b"), "second");

    CSSys::sys_rename(at("a").c_str(), at("c").c_str());
    EXPECT_FALSE(exists("a"));
    EXPECT_EQ(readFile("c"), "first");
    EXPECT_EQ(errorOf([&] { CSSys::sys_rename(at("a").c_str(), at("d").c_str()); }), ENOENT);
}

TEST_F(CSSysTest, StatReportsTypeSizeAndTime) {
    writeFile("file", "12345");
    fs::last_write_time(at("file"), fs::file_time_type::clock::now());
    // isDir starts true so the check proves it is written as false; the modification year is
    // compared with the current UTC year.
    bool isDir = true;
    uint64_t size = 0;
    CSSysTime modTime = {};
    CSSys::sys_stat(at("file").c_str(), &isDir, &size, &modTime);
    EXPECT_FALSE(isDir);
    EXPECT_EQ(size, 5u);
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    EXPECT_EQ(modTime.year, utc.tm_year + 1900);
    EXPECT_GE(modTime.month, 1);
    EXPECT_LE(modTime.month, 12);

    // Outputs passed as nullptr are simply not filled.
    CSSys::sys_stat(myRoot.c_str(), &isDir, nullptr, nullptr);
    EXPECT_TRUE(isDir);
    EXPECT_EQ(errorOf([&] { CSSys::sys_stat(at("missing").c_str(), nullptr, nullptr, nullptr); }), ENOENT);
}

// sys_isLink looks at the link itself, so a dangling link is a link and a missing path is not;
// sys_isSameFile follows the directory link to myRoot.
TEST_F(CSSysTest, LinksAreSeenAsLinks) {
    writeFile("file", "x");
    fs::create_directory_symlink(myRoot, at("dirlink"));
    fs::create_symlink(at("nowhere"), at("dangling"));
    EXPECT_TRUE(CSSys::sys_isLink(at("dirlink").c_str()));
    EXPECT_TRUE(CSSys::sys_isLink(at("dangling").c_str()));
    EXPECT_FALSE(CSSys::sys_isLink(at("file").c_str()));
    EXPECT_FALSE(CSSys::sys_isLink(at("missing").c_str()));
    EXPECT_TRUE(CSSys::sys_isSameFile(at("dirlink").c_str(), myRoot.c_str()));
    EXPECT_FALSE(CSSys::sys_isSameFile(at("file").c_str(), myRoot.c_str()));
}

// The enumerator skips "." and "..", and a link to a directory reports as a link rather than a
// directory, since entryIsDir is asked first. Opening with a trailing slash still yields entry
// paths without a doubled slash, and next() keeps returning false after the end.
TEST_F(CSSysTest, DirectoryEnumerationSkipsDotsAndTellsTypes) {
    writeFile("file", "x");
    fs::create_directory(at("sub"));
    fs::create_directory_symlink(at("sub"), at("link"));
    std::map<std::string, std::string> seen;
    CSSysDir dir;
    dir.open((myRoot + "/").c_str());
    while (dir.next()) {
        const char *type = dir.entryIsDir()    ? "dir"
                           : dir.entryIsLink() ? "link"
                           : dir.entryIsFile() ? "file"
                                               : "?";
        seen[dir.getEntryName()] = type;
        char path[CS_PATH_MAX];
        dir.getEntryPath(path, sizeof(path));
        EXPECT_EQ(std::string(path), at(dir.getEntryName()));
    }
    EXPECT_FALSE(dir.next());
    dir.close();
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"file", "file"}, {"sub", "dir"}, {"link", "link"}}));

    EXPECT_EQ(errorOf([&] { dir.open(at("missing").c_str()); }), ENOENT);
    EXPECT_EQ(errorOf([&] { dir.open(at("file").c_str()); }), ENOTDIR);
}

// An entry path that does not fit the buffer fails with ENAMETOOLONG instead of being cut short.
TEST_F(CSSysTest, EntryPathThatDoesNotFitIsRefused) {
    writeFile("some-entry", "x");
    CSSysDir dir;
    dir.open(myRoot.c_str());
    ASSERT_TRUE(dir.next());
    char small[8];
    EXPECT_EQ(errorOf([&] { dir.getEntryPath(small, sizeof(small)); }), ENAMETOOLONG);
}

// The second sf_open argument opens read-only and the third creates a missing file. Writing one
// byte at offset 20 extends the file to 21 with a zero-filled gap, so reading 32 bytes at 6
// returns 15 and stops at "world". setEOF truncates to 5 bytes, which readFile then sees.
TEST_F(CSSysTest, FileDescriptorReadsWritesAndSizes) {
    CSRef<CSString> path(CSString::newString(at("data").c_str()));
    CSSysFile file;
    EXPECT_EQ(errorOf([&] { file.sf_open(path.get(), false, false); }), ENOENT);
    file.sf_open(path.get(), false, true);
    file.sf_pwrite("hello world", 11, 0);
    file.sf_pwrite("!", 1, 20);
    EXPECT_EQ(file.sf_getEOF(), 21u);
    char buffer[32] = {};
    EXPECT_EQ(file.sf_pread(buffer, sizeof(buffer), 6), 15u);
    EXPECT_STREQ(buffer, "world");
    EXPECT_EQ(file.sf_pread(buffer, sizeof(buffer), 21), 0u);
    file.sf_setEOF(5);
    EXPECT_EQ(file.sf_getEOF(), 5u);
    file.sf_sync();
    file.sf_close();
    EXPECT_EQ(readFile("data"), "hello");

    file.sf_open(path.get(), true, false);
    // Writing through a read-only descriptor fails with EBADF.
    EXPECT_EQ(errorOf([&] { file.sf_pwrite("x", 1, 0); }), EBADF);
}
