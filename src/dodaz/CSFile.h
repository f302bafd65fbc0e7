/*
 * CSFile: the reference-counted open file the system works with. It joins a
 * descriptor (CSSysFile) to the CSPath it was opened from, remembers the open
 * mode, counts nested locks, and on an open with CREATE makes the missing
 * directories above the file. Reads and writes are positioned; after each one
 * a signal pending for the calling thread is thrown.
 *
 * Ownership: newFile() takes over the path reference; getPath() and
 * getPathString() are borrowed and live as long as the file.
 *
 * Thread-safety: one thread uses a CSFile at a time; lock() excludes other
 * handles of the same file, in this process and in others.
 */
#pragma once

#include "CSObject.h"
#include "CSSys.h"

class CSPath;

class CSFile : public CSRefObject, public CSSysFile {
public:
    /* Open-mode bits. */
    static constexpr int32_t READONLY = 1; /* otherwise read and write */
    static constexpr int32_t CREATE = 2;   /* create the file and missing directories */
    static constexpr int32_t TRUNCATE = 4; /* length 0 after opening; ignored with READONLY */
    /* The mode of a file that has never been opened. */
    static constexpr int32_t MODE_NONE = -1;

    /* A closed file for the path; takes over the path reference. */
    static CSFile *newFile(CSPath *path);
    ~CSFile() override;

    virtual void open(int32_t mode);
    /* Nested: the first lock waits for the whole-file lock (shared when READONLY). */
    virtual void lock();
    virtual void unlock();
    /* Drops all locks and closes; the file can be opened again. */
    virtual void close();
    virtual uint64_t getEOF();
    virtual void setEOF(uint64_t offset);
    /* Reads up to `size` bytes; fewer than `minimum` is the end-of-file error. */
    virtual uint32_t read(void *data, uint64_t offset, uint32_t size, uint32_t minimum);
    virtual void write(const void *data, uint64_t offset, uint32_t size);
    /* Writes go straight to the system; there is nothing to flush. */
    virtual void flush() {}
    virtual void sync();
    /* Sets the modification time to now. */
    virtual void touch();
    virtual const char *getEOL() { return "\n"; }
    virtual const char *getPathString();
    /* Opens without creating directories; an open file of another mode is closed first. */
    virtual void openFile(int32_t mode);

    CSPath *getPath() const { return myFilePath; }
    int32_t getMode() const { return myMode; }
    uint32_t getLockCount() const { return myLockCount; }

private:
    explicit CSFile(CSPath *path) : myFilePath(path) {}
    /* One attempt of an open with CREATE; true asks for another attempt. */
    bool try_CreateAndOpen(int32_t mode, bool retried);
    void checkSignal();

    CSPath *myFilePath;
    int32_t myMode = MODE_NONE;
    uint32_t myLockCount = 0;
};
