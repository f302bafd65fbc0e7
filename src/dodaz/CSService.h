/*
 * The platform side of running as a system service: the program's own path,
 * the stop signals taken by a waiting thread, the system log, the unit file,
 * the service manager's notification socket (CSServiceNotifier) and the
 * start-up log that catches what a starting server reports (CSStartupLog).
 *
 * Failures are thrown as operating-system errors (CSException.h), except
 * where an operation says it never fails. Texts passed in are borrowed; a new
 * notifier belongs to the caller.
 *
 * Thread-safety: the CSService operations may be called from any thread; a
 * notifier may send from several threads; a start-up log is used by one
 * thread (its copy of the log lines runs under the log's own lock).
 */
#pragma once

#include "CSObject.h"
#include "CSString.h"

#include <cstdio>
#include <sys/socket.h>
#include <sys/un.h>

class CSThread;

class CSService {
public:
    /* Environment variable that names the service manager's notification socket. */
    static constexpr const char *NOTIFY_SOCKET_VARIABLE = "NOTIFY_SOCKET";
    /* Environment variable that sends system-log reports to a file instead (tests). */
    static constexpr const char *SYSLOG_FILE_VARIABLE = "MERQ_SYSLOG_FILE";

    /* The value of an environment variable; null when it is not set. */
    static const char *getVariable(const char *name);
    /* The running program's absolute path, links resolved. */
    static void getProgramPath(char *buffer, size_t size);

    /*
     * Blocks SIGINT, SIGTERM and SIGHUP for the calling thread and every
     * thread it starts afterwards, so that they reach only waitStopSignal().
     * SIGPIPE is ignored.
     */
    static void blockStopSignals();
    /* Waits until one of the blocked stop signals arrives; returns its number. */
    static int waitStopSignal();
    /* Ends the wait of `thread` in waitStopSignal() (it sees SIGTERM). */
    static void interruptStopWait(CSThread *thread);

    /* Reports `text` at error level under `ident`; never fails. */
    static void systemLog(const char *ident, const char *text);

    /* Creates the file with `text` (readable by all: 0644); EEXIST when it exists. */
    static void createTextFile(const char *path, const char *text);
    /* Removes the file; ENOENT when it is missing. */
    static void removeFile(const char *path);
};

/*
 * One datagram socket to the service manager's notification address: an
 * absolute path, or an abstract name written with a leading "@".
 */
class CSServiceNotifier : public CSObject {
public:
    ~CSServiceNotifier() override;

    /* A notifier for `address`; null when it is null or empty. EINVAL for any other form. */
    static CSServiceNotifier *newNotifier(const char *address);

    /* Sends `state` ("READY=1" ...) as one datagram; false when it could not (never throws). */
    bool notify(const char *state);

private:
    CSServiceNotifier() = default;

    int myFD = -1;
    struct sockaddr_un myAddress = {};
    socklen_t myAddressLength = 0;
};

/*
 * The start-up log: standard error reopened on a new file, plus a copy of
 * every line the process log writes while it is open, so that the reason of a
 * failed start stays in it even after the server has joined standard error to
 * its own log file.
 */
class CSStartupLog : public CSObject {
public:
    ~CSStartupLog() override;

    /* Creates (empties) the file at `path` and opens the log on it. */
    void open(const char *path);
    bool isOpen() const { return myFD >= 0; }
    /* Up to size - 1 bytes from the start of the log, terminated; 0 when closed. */
    size_t readStart(char *buffer, size_t size);
    /*
     * Stops the copy (the process log writes to standard output alone again),
     * gives standard error back when it still writes here, closes; never fails.
     */
    void close();
    /* Closes and removes the file (the path given to open()); never fails. */
    void discard();

private:
    static ssize_t copyLine(void *cookie, const char *data, size_t size);

    int myFD = -1;
    int mySavedError = -1;  /* standard error before open() */
    FILE *myCopy = nullptr; /* the process log's stream while open */
    CSRef<CSString> myPath;
};
