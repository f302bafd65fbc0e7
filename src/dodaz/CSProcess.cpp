/*
 * Wraps the POSIX calls behind CSProcess's process-wide settings and behind CSProcessIDFile. A
 * stop signal reaches onStopSignal, which reads the target stored by setStopTarget() and either
 * asks that thread to quit or ends the process. A process-ID file is held through an exclusive
 * flock on its open descriptor. create() takes the lock and empties the file, writeID() fills in
 * the number, and remove() unlinks before closing. isHeld() and removeStale() let another process
 * probe that lock without taking it from a holder.
 */
#include "CSProcess.h"
#include "CSException.h"
#include "CSSys.h"
#include "CSThread.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* Attempts to lock a process-ID file that others keep replacing under us. */
constexpr int PID_FILE_ATTEMPTS = 10;
/* Longest text a process-ID file holds that we read (bytes). */
constexpr size_t PID_TEXT_SIZE = 32;

/* The handler may run at any moment on any thread: it touches only lock-free atomics. */
static_assert(std::atomic<CSThread *>::is_always_lock_free, "stop target must be lock-free");
static_assert(std::atomic<bool>::is_always_lock_free, "must-quit flag must be lock-free");

std::atomic<CSThread *> gStopTarget{nullptr};

// Does no more than a lock-free load, then sets the flag or calls _exit(), which unlike exit()
// runs no atexit handlers and flushes no streams.
extern "C" void onStopSignal(int) {
    CSThread *target = gStopTarget.load();
    if (target)
        target->setMustQuit();
    else
        _exit(1);
}

bool sameFile(int fd, const char *path) {
    struct stat opened;
    struct stat named;
    if (fstat(fd, &opened) != 0 || stat(path, &named) != 0)
        return false;
    // Same device and inode means the descriptor still reaches the file the path names now; a path
    // that has vanished gives false.
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

} // namespace

void CSProcess::installStopHandler() {
    enter_();
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by a stop signal resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigaction(sig, &action, nullptr) != 0)
            CSException::throwOSError(CS_CONTEXT, errno);
    }
    // Reuses the zeroed action; with SIGPIPE ignored, a write to a closed pipe or socket fails
    // with EPIPE instead of ending the process.
    action.sa_handler = SIG_IGN;
    if (sigaction(SIGPIPE, &action, nullptr) != 0)
        CSException::throwOSError(CS_CONTEXT, errno);
}

void CSProcess::setStopTarget(CSThread *thread) {
    gStopTarget.store(thread);
}

void CSProcess::restrictFileCreation() {
    // Clears the group and other bits from every later creation mode: a file opened with 0644
    // comes out 0600.
    umask(077);
}

uint32_t CSProcess::getProcessID() {
    return (uint32_t)getpid();
}

/* Opens the file before touching standard output, so a failure leaves the console usable. */
void CSProcess::redirectOutput(const char *path) {
    enter_();
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        CSException::throwOSError(CS_CONTEXT, errno);
    // Text still buffered for the old destination is written there before descriptor 1 changes.
    fflush(stdout);
    if (dup2(fd, STDOUT_FILENO) < 0) {
        int err = errno;
        ::close(fd);
        CSException::throwOSError(CS_CONTEXT, err);
    }
    ::close(fd);
}

void CSProcess::unbufferOutput() {
    enter_();
    // setvbuf() need not set errno, so it is cleared first and EINVAL is reported when it stays
    // zero.
    errno = 0;
    if (setvbuf(stdout, nullptr, _IONBF, 0) != 0)
        CSException::throwOSError(CS_CONTEXT, errno ? errno : EINVAL);
}

void CSProcess::joinErrorToOutput() {
    enter_();
    fflush(stderr);
    if (dup2(STDOUT_FILENO, STDERR_FILENO) < 0)
        CSException::throwOSError(CS_CONTEXT, errno);
}

void CSProcess::timeStamp(char *buffer, size_t size) {
    time_t now = time(nullptr);
    struct tm local;
    if (size == 0)
        return;
    // The stamp takes 15 characters plus the terminator; a clock or conversion failure, or a
    // buffer under 16 bytes, gives "-- TIME? --", which snprintf cuts to fit.
    if (now == (time_t)-1 || !localtime_r(&now, &local) ||
        strftime(buffer, size, "%y%m%d %H:%M:%S", &local) == 0)
        snprintf(buffer, size, "-- TIME? --");
}

bool CSProcess::isTerminal(FILE *stream) {
    return stream && isatty(fileno(stream)) == 1;
}

CSProcessIDFile::CSProcessIDFile(const char *path) : myPath(CSString::newString(path)) {}

CSProcessIDFile::~CSProcessIDFile() {
    close();
}

bool CSProcessIDFile::isHeld(const char *path, uint32_t *pid) {
    enter_();
    *pid = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[PID_TEXT_SIZE];
    // Reads at most 31 bytes from the start; a failed read (-1) or an empty file leaves an empty
    // text, so *pid stays 0.
    ssize_t length = pread(fd, text, sizeof(text) - 1, 0);
    text[length > 0 ? length : 0] = '\0';
    unsigned int number = 0;
    if (sscanf(text, "%u", &number) == 1)
        *pid = number;

    // A shared non-blocking lock is refused with EWOULDBLOCK only while another descriptor holds
    // the exclusive lock; a granted lock goes away with the close.
    bool locked = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked && (*pid == 0 || CSSys::sys_isAlive((pid_t)*pid));
}

void CSProcessIDFile::removeStale(const char *path) {
    enter_();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR))
        return;
    /* A server that took the file since it was judged stale keeps it. */
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return;
    }
    // The unlink happens while the exclusive lock is still held, so no server can lock this file
    // between the test and the removal. Any open failure other than a missing file still reaches
    // the unlink, whose own error is reported.
    int err = unlink(path) == 0 ? 0 : errno;
    if (fd >= 0)
        ::close(fd);
    if (err && err != ENOENT && err != ENOTDIR)
        CSException::throwFileError(CS_CONTEXT, path, err);
}

/* Locks before truncating, and makes sure the locked file is still the one the path names. */
void CSProcessIDFile::create() {
    enter_();
    close();
    const char *path = myPath->getCString();
    for (int attempt = 0; attempt < PID_FILE_ATTEMPTS; attempt++) {
        int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            CSException::throwFileError(CS_CONTEXT, path, errno);
        // Fails at once with errno instead of waiting; the errno is EWOULDBLOCK when another
        // process holds the lock.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            ::close(fd);
            CSException::throwFileError(CS_CONTEXT, path, err);
        }
        // The file may have been unlinked or replaced between open() and flock(), and a lock on an
        // inode the path no longer names proves nothing. Such an attempt is repeated, up to ten
        // times before EAGAIN.
        if (!sameFile(fd, path)) {
            ::close(fd);
            continue;
        }
        myFD = fd;
        // Truncating only after the lock is won keeps a losing process from wiping a running
        // server's number.
        if (ftruncate(myFD, 0) != 0)
            CSException::throwFileError(CS_CONTEXT, path, errno);
        return;
    }
    CSException::throwFileError(CS_CONTEXT, path, EAGAIN);
}

void CSProcessIDFile::writeID(uint32_t pid) {
    enter_();
    char text[PID_TEXT_SIZE];
    int length = snprintf(text, sizeof(text), "%u", pid);
    ssize_t written = pwrite(myFD, text, (size_t)length, 0);
    if (written != length)
        CSException::throwFileError(CS_CONTEXT, myPath.get(), written < 0 ? errno : EIO);
    // Cuts off a longer earlier text: writing 123 over 45678 leaves 12378 until the file is cut to
    // 3 bytes.
    if (ftruncate(myFD, length) != 0)
        CSException::throwFileError(CS_CONTEXT, myPath.get(), errno);
}

void CSProcessIDFile::remove() {
    enter_();
    // Unlinking before close() keeps the file locked until it is gone from its directory.
    int err = unlink(myPath->getCString()) == 0 ? 0 : errno;
    close();
    if (err && err != ENOENT && err != ENOTDIR)
        CSException::throwFileError(CS_CONTEXT, myPath.get(), err);
}

void CSProcessIDFile::close() {
    if (myFD >= 0) {
        ::close(myFD);
        // Resetting to -1 makes close() harmless to repeat, as the destructor and create() do.
        myFD = -1;
    }
}
