/*
 * Wraps POSIX file-system, process and clock calls, turning each failed call into a CSException
 * that carries errno and the path involved. Most static CSSys functions make one call each.
 * Removal treats a missing target as done, and the exists, same-file and alive queries return
 * false instead of throwing. CSSysFile owns one descriptor and a retained CSString path from
 * sf_open() until sf_close() or destruction, and its reads, writes and locks all go through that
 * descriptor. CSSysDir likewise holds an open directory stream and its path between open() and
 * close(); each next() moves to the following entry, which the getters report until the next call.
 */
#include "CSSys.h"
#include "CSException.h"
#include "CSString.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

/* Permissions asked for new files and directories; the process umask narrows them. */
constexpr mode_t NEW_FILE_MODE = 0666;
constexpr mode_t NEW_DIR_MODE = 0777;

// sys_clockMicroseconds() uses these to join seconds and nanoseconds into one microsecond count.
constexpr uint64_t MICROSECONDS_PER_SECOND = 1000000;
constexpr uint64_t NANOSECONDS_PER_MICROSECOND = 1000;

/* A path the kernel could not take whole is refused rather than cut. */
void checkLength(const char *func, const char *file, int line, const char *path) {
    // strnlen stops at CS_PATH_MAX, so the test never scans further. A path of exactly CS_PATH_MAX
    // bytes is refused too, because its terminator would not fit.
    if (strnlen(path, CS_PATH_MAX) >= CS_PATH_MAX)
        CSException::throwFileError(func, file, line, path, ENAMETOOLONG);
}

/* ENOTDIR means "missing" only when nothing exists at the path itself. */
bool isMissing(const char *path, int err) {
    if (err == ENOENT)
        return true;
    struct stat st;
    // lstat does not follow a final link, so a dangling link still counts as existing.
    return err == ENOTDIR && lstat(path, &st) != 0;
}

void toSysTime(const struct timespec &ts, CSSysTime *out) {
    struct tm parts;
    // gmtime_r gives the parts in UTC. tm_year counts from 1900 and tm_mon from 0, which is why
    // the offsets are added.
    gmtime_r(&ts.tv_sec, &parts);
    out->year = parts.tm_year + 1900;
    out->month = parts.tm_mon + 1;
    out->day = parts.tm_mday;
    out->hour = parts.tm_hour;
    out->minute = parts.tm_min;
    out->second = parts.tm_sec;
    out->nanoseconds = (int32_t)ts.tv_nsec;
}

} // namespace

void CSSys::sys_getcwd(char *buffer, size_t size) {
    enter_();
    if (!getcwd(buffer, size)) {
        // ERANGE means the buffer was too small for the path, and it is reported under its own
        // text.
        if (errno == ERANGE)
            CSException::throwFileError(CS_CONTEXT, "GetCurrentDirectory()overflow", ERANGE);
        CSException::throwFileError(CS_CONTEXT, "GetCurrentDirectory()", errno);
    }
}

void CSSys::sys_setcwd(const char *path) {
    enter_();
    if (chdir(path) != 0)
        CSException::throwFileError(CS_CONTEXT, "SetCurrentDirectory()", errno);
}

void CSSys::sys_makeDir(const char *path) {
    enter_();
    // The length check guarantees that the copy into text is whole, so the trimming below acts on
    // the real path.
    checkLength(CS_CONTEXT, path);
    char text[CS_PATH_MAX];
    snprintf(text, sizeof(text), "%s", path);
    size_t length = strlen(text);
    // A trailing separator is dropped, but a lone separator such as "/" is kept.
    if (length > 1 && isSeparator(text[length - 1]))
        text[length - 1] = 0;
    if (mkdir(text, NEW_DIR_MODE) != 0)
        CSException::throwFileError(CS_CONTEXT, path, errno);
}

void CSSys::sys_removeDir(const char *path) {
    enter_();
    // A directory that is already gone is not an error, so removal can be repeated.
    if (rmdir(path) != 0 && !isMissing(path, errno))
        CSException::throwFileError(CS_CONTEXT, path, errno);
}

void CSSys::sys_removeFile(const char *path) {
    enter_();
    // As with directories, a file that is already missing is not an error.
    if (unlink(path) != 0 && !isMissing(path, errno))
        CSException::throwFileError(CS_CONTEXT, path, errno);
}

void CSSys::sys_rename(const char *oldPath, const char *newPath) {
    enter_();
    /* The kernel tests for an existing target and renames in one step. */
    if (renameat2(AT_FDCWD, oldPath, AT_FDCWD, newPath, RENAME_NOREPLACE) != 0)
        CSException::throwFileError(CS_CONTEXT, oldPath, errno);
}

void CSSys::sys_stat(const char *path, bool *isDir, uint64_t *size, CSSysTime *modTime) {
    enter_();
    struct stat st;
    // stat follows links, so the values describe the target.
    if (stat(path, &st) != 0)
        CSException::throwFileError(CS_CONTEXT, path, errno);
    // Any of the out-pointers may be null to skip that value.
    if (isDir)
        *isDir = S_ISDIR(st.st_mode);
    if (size)
        *size = (uint64_t)st.st_size;
    if (modTime)
        toSysTime(st.st_mtim, modTime);
}

bool CSSys::sys_exists(const char *path, bool *isDir) {
    struct stat st;
    // Any failure, not only a missing path, reads as not existing.
    if (stat(path, &st) != 0)
        return false;
    if (isDir)
        *isDir = S_ISDIR(st.st_mode);
    return true;
}

bool CSSys::sys_isSameFile(const char *path1, const char *path2) {
    struct stat st1, st2;
    if (stat(path1, &st1) != 0 || stat(path2, &st2) != 0)
        return false;
    // The same device and inode mean one file, so hard links, or a link and its target, compare
    // equal.
    return st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino;
}

bool CSSys::sys_isAlive(pid_t pid) {
    /* 0 and negative numbers name process groups, not one process. */
    if (pid <= 0)
        return false;
    // Signal 0 only checks that the process exists. EPERM means it exists but may not be signalled
    // by this process.
    if (kill(pid, 0) == 0 || errno == EPERM)
        return true;
    // ESRCH, no such process, is printed before the false result.
    if (errno == ESRCH)
        fprintf(stderr, "ERROR CSSys::sys_isAlive(%d):OpenProcess %d\n", (int)pid, ESRCH);
    return false;
}

bool CSSys::sys_isLink(const char *path) {
    enter_();
    struct stat st;
    // lstat looks at the link itself rather than its target. A missing path is not a link; other
    // failures throw.
    if (lstat(path, &st) != 0) {
        if (isMissing(path, errno))
            return false;
        CSException::throwFileError(CS_CONTEXT, path, errno);
    }
    return S_ISLNK(st.st_mode);
}

void CSSys::sys_getHostName(char *buffer, size_t size) {
    char name[HOST_NAME_MAX + 1];
    // On failure the name is empty. The forced terminator covers a cut name that gethostname may
    // leave unterminated.
    if (gethostname(name, sizeof(name)) != 0)
        name[0] = 0;
    name[HOST_NAME_MAX] = 0;
    snprintf(buffer, size, "%s", name);
}

void CSSys::sys_getOSName(char *buffer, size_t size) {
    struct utsname names;
    // A failing uname gives "unknown", and snprintf cuts the name to fit size.
    snprintf(buffer, size, "%s", uname(&names) == 0 ? names.sysname : "unknown");
}

int64_t CSSys::sys_time() {
    return (int64_t)time(nullptr);
}

uint64_t CSSys::sys_clockMicroseconds() {
    struct timespec now;
    // CLOCK_MONOTONIC does not jump with wall-clock changes, so differences measure elapsed time.
    // 2 s and 500000 ns give 2000500.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * MICROSECONDS_PER_SECOND +
           (uint64_t)now.tv_nsec / NANOSECONDS_PER_MICROSECOND;
}

/* ---- CSSysFile ---- */

CSSysFile::~CSSysFile() {
    sf_close();
}

const char *CSSysFile::pathText() const {
    // An empty text stands in for a missing path in error messages.
    return myPathText ? myPathText->getCString() : "";
}

void CSSysFile::sf_open(CSString *path, bool readOnly, bool create) {
    enter_();
    // Any file already open is closed, and its path released, before the new one opens.
    sf_close();
    // O_CLOEXEC keeps the descriptor out of programs started through exec. NEW_FILE_MODE applies
    // only when O_CREAT makes the file.
    int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | (create ? O_CREAT : 0);
    int fd;
    do {
        // An open interrupted by a signal is retried.
        fd = ::open(path->getCString(), flags, NEW_FILE_MODE);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        CSException::throwFileError(CS_CONTEXT, path, errno);
    // The path is retained only after the open succeeds, so a throw leaves the object closed and
    // holding nothing.
    path->retain();
    myPathText = path;
    myHandle = fd;
}

void CSSysFile::sf_close() {
    // Both steps check first, so sf_close() can be called repeatedly, as sf_open() and the
    // destructor do.
    if (myHandle >= 0) {
        ::close(myHandle);
        myHandle = -1;
    }
    if (myPathText) {
        myPathText->release();
        myPathText = nullptr;
    }
}

uint32_t CSSysFile::sf_pread(void *data, uint32_t size, uint64_t offset) {
    enter_();
    uint32_t done = 0;
    // A read can return fewer bytes than asked, so it loops. A return of 0 is end of file; the
    // count then tells how much was read.
    while (done < size) {
        ssize_t n = pread(myHandle, static_cast<char *>(data) + done, size - done, (off_t)(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            CSException::throwFileError(CS_CONTEXT, pathText(), errno);
        }
        if (n == 0)
            break;
        done += (uint32_t)n;
    }
    return done;
}

void CSSysFile::sf_pwrite(const void *data, uint32_t size, uint64_t offset) {
    enter_();
    uint32_t done = 0;
    // Loops over partial writes, each one at offset + done, until every byte is written.
    while (done < size) {
        ssize_t n =
            pwrite(myHandle, static_cast<const char *>(data) + done, size - done, (off_t)(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            CSException::throwFileError(CS_CONTEXT, pathText(), errno);
        }
        /* A write that makes no progress would loop for ever: it is a failure. */
        if (n == 0)
            CSException::throwFileError(CS_CONTEXT, pathText(), EIO);
        done += (uint32_t)n;
    }
}

void CSSysFile::sf_setEOF(uint64_t offset) {
    enter_();
    int rc;
    do {
        // Sets the file size to offset, cutting the data or extending it with zero bytes.
        rc = ftruncate(myHandle, (off_t)offset);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        CSException::throwFileError(CS_CONTEXT, pathText(), errno);
}

uint64_t CSSysFile::sf_getEOF() {
    enter_();
    struct stat st;
    if (fstat(myHandle, &st) != 0)
        CSException::throwFileError(CS_CONTEXT, pathText(), errno);
    return (uint64_t)st.st_size;
}

void CSSysFile::sf_sync() {
    enter_();
    if (fsync(myHandle) != 0)
        CSException::throwFileError(CS_CONTEXT, pathText(), errno);
}

void CSSysFile::sf_touch() {
    enter_();
    // A null times array sets both the access and the modification time to now.
    if (futimens(myHandle, nullptr) != 0)
        CSException::throwFileError(CS_CONTEXT, pathText(), errno);
}

void CSSysFile::sf_lock(bool shared) {
    enter_();
    /* Locks of the open file description: two descriptors of one process exclude each other. */
    struct flock range = {};
    // A shared lock admits other shared locks; an exclusive one excludes all other locks on the
    // range.
    range.l_type = shared ? F_RDLCK : F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    // The range runs from offset 0 for LOCK_LENGTH bytes, and sf_unlock() names the same range.
    range.l_len = LOCK_LENGTH;
    int rc;
    do {
        // F_OFD_SETLKW waits until the lock is granted. A signal ends the wait, so the loop waits
        // again.
        rc = fcntl(myHandle, F_OFD_SETLKW, &range);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        CSException::throwFileError(CS_CONTEXT, pathText(), errno);
}

void CSSysFile::sf_unlock() {
    enter_();
    struct flock range = {};
    range.l_type = F_UNLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = LOCK_LENGTH;
    // Unlocking does not wait, so one attempt is enough.
    if (fcntl(myHandle, F_OFD_SETLK, &range) != 0)
        CSException::throwFileError(CS_CONTEXT, pathText(), errno);
}

/* ---- CSSysDir ---- */

CSSysDir::~CSSysDir() {
    close();
}

void CSSysDir::open(const char *path) {
    enter_();
    // A directory already open is closed first. The length is checked before opendir, so an
    // overlong path throws without opening anything.
    close();
    checkLength(CS_CONTEXT, path);
    myHandle = opendir(path);
    if (!myHandle)
        CSException::throwFileError(CS_CONTEXT, path, errno);
    // The path is kept for getEntryPath() and for error messages.
    myDirPath = CSString::newString(path);
}

bool CSSysDir::next() {
    enter_();
    for (;;) {
        // readdir returns null both at the end and on error, so errno is cleared first to tell
        // them apart.
        errno = 0;
        struct dirent *entry = readdir(myHandle);
        if (!entry) {
            myEntryName = nullptr;
            myEntryType = EntryType::None;
            // ENOENT is taken as the end as well.
            if (errno != 0 && errno != ENOENT)
                CSException::throwFileError(CS_CONTEXT, myDirPath, errno);
            return false;
        }
        // The "." and ".." entries are skipped, so callers see only real children.
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        // The name points into readdir's entry, so it stays valid only until the next next() or
        // close().
        myEntryName = entry->d_name;
        switch (entry->d_type) {
        case DT_REG:
            myEntryType = EntryType::File;
            break;
        case DT_DIR:
            myEntryType = EntryType::Directory;
            break;
        case DT_LNK:
            myEntryType = EntryType::Link;
            break;
        case DT_UNKNOWN:
            readEntryType();
            break;
        default:
            myEntryType = EntryType::Other;
            break;
        }
        return true;
    }
}

void CSSysDir::readEntryType() {
    /* Some file systems do not report the type in the entry; ask without following links. */
    struct stat st;
    // The name is looked up through the open directory's descriptor, so no full path is built. A
    // failed lookup gives Other.
    if (fstatat(dirfd(myHandle), myEntryName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        myEntryType = EntryType::Other;
    else if (S_ISLNK(st.st_mode))
        myEntryType = EntryType::Link;
    else if (S_ISDIR(st.st_mode))
        myEntryType = EntryType::Directory;
    else if (S_ISREG(st.st_mode))
        myEntryType = EntryType::File;
    else
        myEntryType = EntryType::Other;
}

const char *CSSysDir::getEntryName() const {
    return myEntryName ? myEntryName : "";
}

void CSSysDir::getEntryPath(char *buffer, size_t size) const {
    enter_();
    const char *dir = myDirPath ? myDirPath->getCString() : "";
    size_t length = strlen(dir);
    // A separator is added only when the directory does not already end in one: "/tmp" and "x"
    // give "/tmp/x".
    const char *separator = (length > 0 && CSSys::isSeparator(dir[length - 1])) ? "" : "/";
    int n = snprintf(buffer, size, "%s%s%s", dir, separator, getEntryName());
    // A path that would be cut to fit the buffer throws instead.
    if (n < 0 || (size_t)n >= size)
        CSException::throwFileError(CS_CONTEXT, dir, ENAMETOOLONG);
}

void CSSysDir::close() {
    if (myHandle) {
        closedir(myHandle);
        myHandle = nullptr;
    }
    if (myDirPath) {
        myDirPath->release();
        myDirPath = nullptr;
    }
    // Clearing the entry makes getEntryName() return an empty text after close().
    myEntryName = nullptr;
    myEntryType = EntryType::None;
}
