/*
 * Carries out CSService's platform tasks, plus two helpers for running as a managed service.
 * blockStopSignals() blocks the stop signals, then a thread collects them in waitStopSignal();
 * interruptStopWait() sends SIGTERM to that thread to end the wait. CSServiceNotifier sends text
 * datagrams to a Unix-domain address, given either as a path or as an "@" abstract name.
 * CSStartupLog points standard error at a fresh file and routes the log's stream through
 * copyLine(), so early output reaches both standard output and that file. readStart() reads that
 * file back, and close() or discard() undo the redirection.
 */
#include "CSService.h"
#include "CSException.h"
#include "CSLog.h"
#include "CSThread.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

const char PROGRAM_LINK[] = "/proc/self/exe";
const char NULL_DEVICE[] = "/dev/null";
/* Permissions of a unit file: the service manager and every user read it. */
constexpr mode_t TEXT_FILE_MODE = 0644;
/* Permissions of the start-up log, which may hold the reason of a failed start. */
constexpr mode_t STARTUP_LOG_MODE = 0600;

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

/* Writes all bytes; false (errno set) when the descriptor refuses them. */
bool writeAll(int fd, const char *data, size_t size) {
    // write() may take fewer bytes than asked, so it loops; EINTR is retried rather than reported.
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= (size_t)written;
    }
    return true;
}

bool sameFile(int fd1, int fd2) {
    struct stat first;
    struct stat second;
    if (fstat(fd1, &first) != 0 || fstat(fd2, &second) != 0)
        return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

/* The report as a line of its own in the file named by the test variable. */
void appendReport(const char *path, const char *ident, const char *text) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    size_t length = strlen(text);
    // Each write runs only if the one before succeeded, and a newline is added unless the text
    // ends with one: ident "srv" and text "boom" give the line "srv: boom". An open or write
    // failure loses the report without throwing.
    bool ended = length > 0 && text[length - 1] == '\n';
    (void)(writeAll(fd, ident, strlen(ident)) && writeAll(fd, ": ", 2) && writeAll(fd, text, length) &&
           (ended || writeAll(fd, "\n", 1)));
    close(fd);
}

} // namespace

const char *CSService::getVariable(const char *name) {
    return getenv(name);
}

void CSService::getProgramPath(char *buffer, size_t size) {
    enter_();
    // readlink() writes no terminator and cuts the name silently, so a result filling the buffer
    // is refused: with size 16, a length of 16 throws ENAMETOOLONG, while 15 leaves room for the
    // zero.
    ssize_t length = readlink(PROGRAM_LINK, buffer, size);
    if (length < 0)
        CSException::throwFileError(CS_CONTEXT, PROGRAM_LINK, errno);
    if ((size_t)length >= size)
        CSException::throwFileError(CS_CONTEXT, PROGRAM_LINK, ENAMETOOLONG);
    buffer[length] = '\0';
}

void CSService::blockStopSignals() {
    enter_();
    sigset_t set = stopSignals();
    // pthread_sigmask() returns its error number instead of setting errno. Threads created after
    // this call inherit the mask, so the signals stay pending for sigwait().
    int err = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (err)
        CSException::throwOSError(CS_CONTEXT, err);
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGPIPE, &action, nullptr) != 0)
        CSException::throwOSError(CS_CONTEXT, errno);
}

int CSService::waitStopSignal() {
    enter_();
    sigset_t set = stopSignals();
    int sig = 0;
    int err = sigwait(&set, &sig);
    if (err)
        CSException::throwOSError(CS_CONTEXT, err);
    return sig;
}

void CSService::interruptStopWait(CSThread *thread) {
    enter_();
    // SIGTERM is one of the awaited signals, so a thread blocked in waitStopSignal() returns with
    // it.
    int err = pthread_kill(thread->getNativeThread(), SIGTERM);
    if (err)
        CSException::throwOSError(CS_CONTEXT, err);
}

void CSService::systemLog(const char *ident, const char *text) {
    const char *file = getVariable(SYSLOG_FILE_VARIABLE);
    if (file && *file) {
        appendReport(file, ident, text);
        return;
    }
    // Tags the report with the process number under the daemon facility. The text is passed
    // through "%s", so a '%' in it is printed, not read as a format.
    openlog(ident, LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "%s", text);
    closelog();
}

void CSService::createTextFile(const char *path, const char *text) {
    enter_();
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, TEXT_FILE_MODE);
    if (fd < 0)
        CSException::throwFileError(CS_CONTEXT, path, errno);
    /* The creator's file-creation mask must not hide the file from the service manager. */
    bool written = fchmod(fd, TEXT_FILE_MODE) == 0 && writeAll(fd, text, strlen(text));
    // The first error is kept, and a close() failure counts only if everything before it
    // succeeded; any failure removes the partial file.
    int err = written ? 0 : errno;
    if (close(fd) != 0 && !err)
        err = errno;
    if (err) {
        unlink(path);
        CSException::throwFileError(CS_CONTEXT, path, err);
    }
}

void CSService::removeFile(const char *path) {
    enter_();
    if (unlink(path) != 0)
        CSException::throwFileError(CS_CONTEXT, path, errno);
}

CSServiceNotifier::~CSServiceNotifier() {
    if (myFD >= 0)
        close(myFD);
}

CSServiceNotifier *CSServiceNotifier::newNotifier(const char *address) {
    enter_();
    if (!address || !*address)
        return nullptr;
    CSRef<CSServiceNotifier> notifier(new CSServiceNotifier());
    struct sockaddr_un &target = notifier->myAddress;
    target.sun_family = AF_UNIX;
    size_t length = strlen(address);
    if (address[0] == '/') {
        /* A path is stored with its terminator. */
        if (length >= sizeof(target.sun_path))
            CSException::throwFileError(CS_CONTEXT, address, ENAMETOOLONG);
        // A path must leave room for its terminator, and the address length counts it: "/run/x"
        // gives the offset of sun_path plus 7.
        memcpy(target.sun_path, address, length + 1);
        notifier->myAddressLength = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length + 1);
    } else if (address[0] == '@') {
        /* An abstract name starts with a zero byte and has no terminator. */
        if (length > sizeof(target.sun_path))
            CSException::throwFileError(CS_CONTEXT, address, ENAMETOOLONG);
        // The "@" becomes the leading zero byte and the rest is copied without a terminator, so
        // "@abc" fills four bytes and gives the offset plus 4.
        target.sun_path[0] = '\0';
        memcpy(target.sun_path + 1, address + 1, length - 1);
        notifier->myAddressLength = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length);
    } else {
        CSException::throwFileError(CS_CONTEXT, address, EINVAL);
    }
    notifier->myFD = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notifier->myFD < 0)
        CSException::throwOSError(CS_CONTEXT, errno);
    return notifier.detach();
}

bool CSServiceNotifier::notify(const char *state) {
    size_t length = strlen(state);
    ssize_t sent;
    do {
        // MSG_NOSIGNAL keeps a vanished receiver from raising SIGPIPE; a short or failed send
        // returns false rather than throwing.
        sent = sendto(myFD, state, length, MSG_NOSIGNAL,
                      reinterpret_cast<const struct sockaddr *>(&myAddress), myAddressLength);
    } while (sent < 0 && errno == EINTR);
    return sent == (ssize_t)length;
}

CSStartupLog::~CSStartupLog() {
    close();
}

void CSStartupLog::open(const char *path) {
    enter_();
    close();
    CSRef<CSString> name(CSString::newString(path));
    // O_RDWR lets readStart() read the file back. O_APPEND makes writes through standard error and
    // through copyLine() both land at the end of the shared file.
    int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, STARTUP_LOG_MODE);
    if (fd < 0)
        CSException::throwFileError(CS_CONTEXT, path, errno);
    /* Without a standard error to give back, it becomes the null device afterwards. */
    int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (saved < 0)
        saved = ::open(NULL_DEVICE, O_WRONLY | O_CLOEXEC);
    fflush(stderr);
    if (saved < 0 || dup2(fd, STDERR_FILENO) < 0) {
        int err = errno;
        ::close(fd);
        if (saved >= 0)
            ::close(saved);
        CSException::throwFileError(CS_CONTEXT, path, err);
    }
    myFD = fd;
    mySavedError = saved;
    myPath = std::move(name);

    cookie_io_functions_t functions = {nullptr, copyLine, nullptr, nullptr};
    myCopy = fopencookie(this, "w", functions);
    if (!myCopy) {
        int err = errno;
        close();
        CSException::throwFileError(CS_CONTEXT, path, err);
    }
    // Unbuffered, each log write reaches copyLine() at once, and no start-up text waits in a
    // buffer.
    setvbuf(myCopy, nullptr, _IONBF, 0);
    CSL.setStream(myCopy);
}

/* Each piece of a log line goes to standard output, as before, and into the start-up log. */
ssize_t CSStartupLog::copyLine(void *cookie, const char *data, size_t size) {
    CSStartupLog *self = static_cast<CSStartupLog *>(cookie);
    fwrite(data, 1, size, stdout);
    fflush(stdout);
    writeAll(self->myFD, data, size);
    // Reports the whole piece as written even when a copy failed, so the log stream never sees an
    // error.
    return (ssize_t)size;
}

size_t CSStartupLog::readStart(char *buffer, size_t size) {
    if (size == 0)
        return 0;
    size_t length = 0;
    // pread() from offset 0 leaves the descriptor's position alone. It stops at size - 1 bytes or
    // at the end: size 100 and a 250-byte file give 99 bytes, and a closed log gives an empty
    // text.
    while (myFD >= 0 && length < size - 1) {
        ssize_t got = pread(myFD, buffer + length, size - 1 - length, (off_t)length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        length += (size_t)got;
    }
    buffer[length] = '\0';
    return length;
}

void CSStartupLog::close() {
    if (myCopy) {
        // The log is detached before its stream is closed, so nothing writes to a freed stream.
        CSL.setStream(nullptr);
        fclose(myCopy);
        myCopy = nullptr;
    }
    if (myFD < 0)
        return;
    // Standard error is put back only while it still reaches this file; a later redirection
    // elsewhere is left alone.
    if (sameFile(myFD, STDERR_FILENO)) {
        fflush(stderr);
        dup2(mySavedError, STDERR_FILENO);
    }
    ::close(mySavedError);
    ::close(myFD);
    mySavedError = -1;
    myFD = -1;
}

void CSStartupLog::discard() {
    close();
    // Forgetting the path makes a second discard() do nothing; close() alone keeps the file on
    // disk.
    if (myPath) {
        unlink(myPath->getCString());
        myPath.reset();
    }
}
