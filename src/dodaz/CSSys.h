/*
 * The operating-system layer for files and directories. CSSys holds the class
 * operations on path texts (current directory, directories, removal, renaming,
 * status, process liveness); CSSysFile is one open file descriptor with
 * positioned reads and writes, size, sync and the whole-file lock; CSSysDir
 * enumerates one directory. Every failure is thrown as a file error carrying
 * the platform errno and the path concerned. A path text that does not fit in
 * CS_PATH_MAX bytes is refused with ENAMETOOLONG, never cut.
 *
 * Ownership: path texts are borrowed; entry names returned by CSSysDir belong
 * to it and stay valid until the next call of next() or close().
 *
 * Thread-safety: the CSSys operations are safe from any thread; a CSSysFile or
 * CSSysDir is used by one thread at a time.
 */
#pragma once

#include "CSDefs.h"

#include <cstdint>
#include <dirent.h>
#include <sys/types.h>

class CSString;

/* A modification time as calendar time in UTC. */
struct CSSysTime {
    int32_t year;   /* e.g. 2024 */
    int32_t month;  /* 1 to 12 */
    int32_t day;    /* 1 to 31 */
    int32_t hour;   /* 0 to 23 */
    int32_t minute; /* 0 to 59 */
    int32_t second; /* 0 to 60 */
    int32_t nanoseconds;
};

class CSSys {
public:
    /* The current directory; the buffer must hold it with its terminator. */
    static void sys_getcwd(char *buffer, size_t size);
    static void sys_setcwd(const char *path);
    /* Creates one directory; one trailing separator is ignored. */
    static void sys_makeDir(const char *path);
    /* Removes an empty directory; a missing one is no error. */
    static void sys_removeDir(const char *path);
    /* Removes a file (or a link itself); a missing one is no error. */
    static void sys_removeFile(const char *path);
    /* Renames; never replaces an existing file or directory (EEXIST). */
    static void sys_rename(const char *oldPath, const char *newPath);
    /* Status of the path (links followed); each output may be null. */
    static void sys_stat(const char *path, bool *isDir, uint64_t *size, CSSysTime *modTime);
    /* True when the path can be reached (links followed); fills *isDir when given. Never throws. */
    static bool sys_exists(const char *path, bool *isDir);
    /* True when both paths exist and name the same file. */
    static bool sys_isSameFile(const char *path1, const char *path2);
    /* True while a process with this id exists (also one we may not signal). */
    static bool sys_isAlive(pid_t pid);
    /* True when the path itself is a symbolic link; a missing path is not one. */
    static bool sys_isLink(const char *path);
    /* The local host name, cut to fit `size` bytes; empty when the system has none to give. */
    static void sys_getHostName(char *buffer, size_t size);
    /* The operating system's name (such as "Linux"), cut to fit `size` bytes; "unknown" when unavailable. */
    static void sys_getOSName(char *buffer, size_t size);
    /* Seconds since the epoch by the system clock, which may be set back. */
    static int64_t sys_time();
    /* Microseconds of a monotonic clock (never set back, no fixed origin), for measuring time-outs. */
    static uint64_t sys_clockMicroseconds();

    /* Separators accepted in path texts; the one the system inserts is '/'. */
    static bool isSeparator(char c) { return c == '/' || c == '\\'; }
};

class CSSysFile {
public:
    /* Bytes at the start of a file covered by the whole-file lock. */
    static constexpr off_t LOCK_LENGTH = 512;

    CSSysFile() = default;
    virtual ~CSSysFile();
    CSSysFile(const CSSysFile &) = delete;
    CSSysFile &operator=(const CSSysFile &) = delete;

    /* Opens (closing a previous descriptor first); `create` creates a missing file. */
    void sf_open(CSString *path, bool readOnly, bool create);
    /* Closes the descriptor, which also drops its lock; never fails. */
    void sf_close();
    bool sf_isOpen() const { return myHandle >= 0; }
    /* The descriptor, for platform operations that move data between it and another one; -1 when closed. */
    int sf_getHandle() const { return myHandle; }
    /* Reads until `size` bytes or the end of the file; returns the count. */
    uint32_t sf_pread(void *data, uint32_t size, uint64_t offset);
    /* Writes all `size` bytes or throws. */
    void sf_pwrite(const void *data, uint32_t size, uint64_t offset);
    void sf_setEOF(uint64_t offset);
    uint64_t sf_getEOF();
    void sf_sync();
    /* Sets the modification time to now. */
    void sf_touch();
    /* Waits for the lock on the first LOCK_LENGTH bytes: shared or exclusive. */
    void sf_lock(bool shared);
    void sf_unlock();

protected:
    const char *pathText() const;

    CSString *myPathText = nullptr; /* set while open */
    int myHandle = -1;
};

class CSSysDir {
public:
    CSSysDir() = default;
    virtual ~CSSysDir();
    CSSysDir(const CSSysDir &) = delete;
    CSSysDir &operator=(const CSSysDir &) = delete;

    void open(const char *path);
    /* Advances to the next entry other than "." and ".."; false at the end. */
    bool next();
    const char *getEntryName() const;
    /* Entry types as the entry itself is: a link to a directory is a link. */
    bool entryIsDir() const { return myEntryType == EntryType::Directory; }
    bool entryIsLink() const { return myEntryType == EntryType::Link; }
    bool entryIsFile() const { return myEntryType == EntryType::File; }
    /* The directory path, a separator when missing, and the entry name. */
    void getEntryPath(char *buffer, size_t size) const;
    void close();

private:
    enum class EntryType : uint8_t { None, File, Directory, Link, Other };
    void readEntryType();

    CSString *myDirPath = nullptr;
    DIR *myHandle = nullptr;
    const char *myEntryName = nullptr;
    EntryType myEntryType = EntryType::None;
};
