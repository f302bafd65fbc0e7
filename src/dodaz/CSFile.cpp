/*
 * Implements CSFile on top of the CSSysFile descriptor calls. openFile opens the path in a mode
 * and closes an open file of another mode first. open with CREATE loops over try_CreateAndOpen,
 * which on ENOENT or ENOTDIR makes the parent directories once and asks for one more attempt. A
 * lock count nests lock and unlock so only the first lock and the last unlock reach the system,
 * and close resets it. Positioned reads and writes throw a pending thread signal after they
 * finish.
 */
#include "CSFile.h"
#include "CSException.h"
#include "CSPath.h"

#include <cerrno>
#include <new>

namespace {

/* A new reference for a callee that takes one over. */
template <class T> T *newReference(T *obj) {
    obj->retain();
    return obj;
}

} // namespace

CSFile *CSFile::newFile(CSPath *path) {
    enter_();
    // Holds the taken-over path so it is released if the allocation throws; detach hands it to the
    // new file.
    CSRef<CSPath> owned(path);
    CSFile *file = new (std::nothrow) CSFile(path);
    if (!file)
        CSException::throwOSError(CS_CONTEXT, ENOMEM);
    owned.detach();
    return file;
}

CSFile::~CSFile() {
    sf_close();
    if (myFilePath)
        myFilePath->release();
}

void CSFile::openFile(int32_t mode) {
    enter_();
    if (sf_isOpen() && myMode != mode)
        close();
    if (sf_isOpen())
        return;
    sf_open(myFilePath->getString(), (mode & READONLY) != 0, (mode & CREATE) != 0);
    myMode = mode;
    // Truncation needs a writable open: mode 6 (CREATE|TRUNCATE) sets length 0, while mode 5
    // (READONLY|TRUNCATE) leaves the file as it is.
    if ((mode & TRUNCATE) && !(mode & READONLY))
        sf_setEOF(0);
}

void CSFile::open(int32_t mode) {
    enter_();
    if (!(mode & CREATE)) {
        openFile(mode);
        return;
    }
    bool retried = false;
    // At most one retry: the second attempt passes retried as true, so a second missing-directory
    // error is thrown.
    while (try_CreateAndOpen(mode, retried))
        retried = true;
}

bool CSFile::try_CreateAndOpen(int32_t mode, bool retried) {
    enter_();
    try_(a) {
        openFile(mode);
        return false;
    }
    catch_(a) {
        /* A missing directory above the file: make the chain once, then try again. */
        int32_t err = CSException::current().getErrorCode();
        if ((err != ENOENT && err != ENOTDIR) || retried)
            throw_();
    }
    // The new reference made for myFilePath goes to newPath, so the file keeps its own reference.
    CSRef<CSPath> parent(CSPath::newPath(newReference(myFilePath), ".."));
    try_(b) {
        parent->makePath();
    }
    catch_(b) {
        // EEXIST means the directories are already there, so the open is still tried again.
        if (CSException::current().getErrorCode() != EEXIST)
            throw_();
    }
    return true;
}

void CSFile::lock() {
    enter_();
    // The lock is shared when the file was opened READONLY.
    if (myLockCount == 0)
        sf_lock((myMode & READONLY) != 0);
    myLockCount++;
}

void CSFile::unlock() {
    enter_();
    if (myLockCount == 0)
        return;
    if (myLockCount == 1)
        sf_unlock();
    myLockCount--;
}

void CSFile::close() {
    enter_();
    /* Closing the descriptor gives up its whole-file lock. */
    myLockCount = 0;
    sf_close();
    myMode = MODE_NONE;
}

uint64_t CSFile::getEOF() {
    enter_();
    return sf_getEOF();
}

void CSFile::setEOF(uint64_t offset) {
    enter_();
    sf_setEOF(offset);
}

void CSFile::checkSignal() {
    if (CSThreadContext *context = CSThreadContext::current())
        context->checkSignal();
}

uint32_t CSFile::read(void *data, uint64_t offset, uint32_t size, uint32_t minimum) {
    enter_();
    uint32_t count = sf_pread(data, size, offset);
    // A minimum of 0 never throws; a read asking 100 bytes with minimum 100 that gets 60 throws
    // the end-of-file error.
    if (count < minimum)
        CSException::throwEOFError(CS_CONTEXT, getPathString());
    checkSignal();
    return count;
}

void CSFile::write(const void *data, uint64_t offset, uint32_t size) {
    enter_();
    sf_pwrite(data, size, offset);
    checkSignal();
}

void CSFile::sync() {
    enter_();
    sf_sync();
}

void CSFile::touch() {
    enter_();
    sf_touch();
}

const char *CSFile::getPathString() {
    return myFilePath->getCString();
}
