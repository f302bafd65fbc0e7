/*
 * Process-level services of the platform: the stop signals, the file-creation
 * mask, the process's number, the standard output streams, the local time
 * stamp, and CSProcessIDFile, the locked file that names the running server.
 * (The current directory and process liveness are CSSys operations.)
 *
 * Failures are thrown as operating-system errors (CSException.h). Nothing
 * returned is owned by the caller except a new CSProcessIDFile.
 *
 * Thread-safety: the stop handler only stores atomically; the other
 * operations are meant for the main thread while the process starts or ends.
 */
#pragma once

#include "CSString.h"

#include <cstdint>
#include <cstdio>

class CSThread;

class CSProcess {
public:
    /* Characters of a "%y%m%d %H:%M:%S" time stamp, terminator included. */
    static constexpr size_t TIME_STAMP_SIZE = 40;

    /*
     * Catches SIGINT, SIGTERM and SIGHUP: each sets the stop target's
     * must-quit flag, or ends the process with status 1 when there is no
     * target. SIGPIPE is ignored, so a peer that hangs up never kills us.
     */
    static void installStopHandler();
    /* The thread whose must-quit flag a stop signal sets; null: none. */
    static void setStopTarget(CSThread *thread);

    /* New files and directories are for the process's own user only. */
    static void restrictFileCreation();

    static uint32_t getProcessID();

    /* Makes standard output append to `path` (created when absent). */
    static void redirectOutput(const char *path);
    /* Standard output writes through at once. */
    static void unbufferOutput();
    /* Standard error goes wherever standard output goes. */
    static void joinErrorToOutput();

    /* The local time as "%y%m%d %H:%M:%S" into `buffer` (TIME_STAMP_SIZE bytes). */
    static void timeStamp(char *buffer, size_t size);

    /* Whether the stream writes to a terminal (a progress display only makes sense there). */
    static bool isTerminal(FILE *stream);
};

/*
 * The server's process-ID file. A running server keeps it open with an
 * exclusive flock, so a number left behind by a crash (which may name an
 * unrelated process after a reboot) is never mistaken for a running server.
 */
class CSProcessIDFile : public CSObject {
public:
    /* Keeps its own copy of `path`. */
    explicit CSProcessIDFile(const char *path);
    ~CSProcessIDFile() override;

    /*
     * True when a server holds the file at `path`: its lock is taken and the
     * number in it (stored in *pid, 0 when there is none) is 0, because that
     * server is still starting, or names a live process.
     */
    static bool isHeld(const char *path, uint32_t *pid);
    /* Removes a file that nobody holds; a missing file is no error. */
    static void removeStale(const char *path);

    /* Creates the file empty and takes its lock; EWOULDBLOCK when another process holds it. */
    void create();
    /* Writes the number in decimal, without a line end. */
    void writeID(uint32_t pid);
    /* Removes the file, then gives up the lock. */
    void remove();

private:
    void close();

    CSRef<CSString> myPath;
    int myFD = -1;
};
