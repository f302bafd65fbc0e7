/*
 * The server's process life: the command-line table MERQOptions and the run
 * settings it fills, the console run (consoleMain), the run shared with the
 * service host (runServer), the preparation of the process (serverMain), and
 * the start-up, housekeeping and shutdown sequence (MERQDaemonStartup,
 * MERQDaemonRun, MERQDaemonShutdown, reportShutdown).
 *
 * The run settings hold texts borrowed from the argument vector or literals;
 * nothing returned here is owned by the caller.
 *
 * Thread-safety: everything runs on the thread that starts the server; the
 * run settings are written only while the command line is parsed and the
 * system starts, before any other thread exists, and are read-only afterwards.
 */
#pragma once

#include "CSOptions.h"
#include "Restore_merq.h"

#include <cstdio>

/*
 * What the command line sets for the whole process. The trace and verbose
 * options set the flags of SystemParameters, which the configuration shares.
 */
struct MERQRunSettings {
    bool debug = false; /* output stays on the console */
    MERQRestoreMode restoreMode = MERQ_RESTORE_NONE;
    const char *configFile = nullptr;
    const char *logFile = nullptr;
    const char *pidFile = nullptr;
    const char *mimeTypesFile = nullptr;
    const char *workingDirectory = nullptr; /* null: stay where started */
};

extern MERQRunSettings gMERQRun;

/* Option numbers of the server's command line. */
enum : uint32_t {
    MERQ_OPT_HELP = 1,
    MERQ_OPT_DEBUG = 2,
    MERQ_OPT_VERSION = 3,
    MERQ_OPT_TRACE = 5,
    MERQ_OPT_CONFIG_FILE = 7,
    MERQ_OPT_LOG_FILE = 8,
    MERQ_OPT_PID_FILE = 9,
    MERQ_OPT_MIME_TYPES_FILE = 10,
    MERQ_OPT_WORKING_DIRECTORY = 11,
    MERQ_OPT_RESTORED = 12,
    MERQ_OPT_VERBOSE = 14,
};

/*
 * The server's option table. Help and version print to `out`, argument
 * errors to `err` (only the first error of a run); after any of them the
 * server must not start (isDone), and after an error it failed (isFailed).
 */
class MERQOptions : public CSOptions {
public:
    explicit MERQOptions(MERQRunSettings *settings = &gMERQRun, FILE *out = stdout, FILE *err = stderr);

    bool isDone() const { return myDone; }
    bool isFailed() const { return myFailed; }

    void setOption(uint32_t key, const char *value) override;
    void missingValue(uint32_t key, const char *argument) override;
    void unexpectedValue(uint32_t key, const char *argument, const char *value) override;
    void duplicateOption(const char *argument) override;
    void unknownArgument(const char *argument) override;

private:
    void reportError(const char *format, ...) CS_PRINTF(2, 3);

    MERQRunSettings *mySettings;
    FILE *myOut;
    FILE *myErr;
    bool myDone = false;
    bool myFailed = false;
};

/* Reports the service state to the service host: 0 starting, 1 running. */
typedef void (*MERQStatusCallback)(int32_t state);

/* The console run; returns the process's exit status (0 after a normal run or help/version, else 1). */
int consoleMain(int argc, const char *const *argv);
/* The run of the service host; `status` may be null. Returns the exit status. */
int runServer(int argc, const char *const *argv, MERQStatusCallback status);
/* Prepares the process and starts the server; true when it runs. Sets *exitCode (0 or 1). */
bool serverMain(int argc, const char *const *argv, int *exitCode);

/*
 * Starts the system; on failure shuts down what was started and returns false.
 * Starts the thread support when nobody has, binds the main thread object to
 * the calling thread and makes it the target of the stop signals; the caller's
 * entry releases it (CSThread::shutDown) when it ends.
 */
bool MERQDaemonStartup(const char *configFile, const char *mimeTypesFile);
/* The housekeeping cycle of the main thread, until its must-quit flag is set; then shuts down. */
void MERQDaemonRun();
/* Stops and frees what start-up built (the main thread object stays). */
void MERQDaemonShutdown();
/* Prints the shutdown banner and removes the process-ID file. */
void reportShutdown();
