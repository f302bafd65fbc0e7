#include "merq_daemon.h"
#include "FileState_merq.h"
#include "Network_merq.h"
#include "Session_merq.h"
#include "SpaceDeletion_merq.h"
#include "Space_merq.h"
#include "config_merq.h"
#include "merq_version.h"

#include "CSException.h"
#include "CSLog.h"
#include "CSProcess.h"
#include "CSString.h"
#include "CSSys.h"
#include "CSThread.h"

#include <cinttypes>
#include <climits>
#include <cerrno>
#include <cstdarg>
#include <cstring>

MERQRunSettings gMERQRun;

namespace {

const char BANNER_RULE[] = "===========================================\n";
const char SYNOPSIS[] = "options";
/* Length of one housekeeping cycle (milliseconds). */
constexpr uint32_t RUN_CYCLE_MS = 1000;
/* Room for the current directory, a separator and a process-ID file name (bytes). */
constexpr size_t SHOWN_PATH_SIZE = 2 * CS_PATH_MAX;

/* The process-ID file from its creation until reportShutdown removes it. */
CSProcessIDFile *gPidFile = nullptr;
/* Whether start-up succeeded (the shutdown then saves the disk usage). */
bool gStarted = false;

void printStartupBanner(int argc, const char *const *argv) {
    CSL.lock();
    fputs(BANNER_RULE, stdout);
    char stamp[CSProcess::TIME_STAMP_SIZE];
    CSProcess::timeStamp(stamp, sizeof(stamp));
    printf("%s Brimvault Personal Server, version %s (DODaz %s)\n", stamp, MERQ_SERVER_VERSION, cs_version());
    fputs("Command line: ", stdout);
    for (int i = 0; i < argc; i++)
        printf("%s ", argv[i]);
    fputs("\n", stdout);
    CSL.unlock();
}

/* Changes into the working directory when one was given; false (reported) when it is unusable. */
bool enterWorkingDirectory(const char *path) {
    enter_();
    if (!path)
        return true;
    bool isDirectory = false;
    if (!CSSys::sys_exists(path, &isDirectory)) {
        fprintf(stderr, "Path does not exist: \"%s\".\n", path);
        return false;
    }
    if (!isDirectory) {
        fprintf(stderr, "Path is not a directory: \"%s\".\n", path);
        return false;
    }
    CSSys::sys_setcwd(path);
    return true;
}

void reportRunningServer(const char *pidFile, uint32_t pid) {
    char shown[SHOWN_PATH_SIZE];
    if (pidFile[0] == '/' || pidFile[0] == '\\') {
        snprintf(shown, sizeof(shown), "%s", pidFile);
    } else {
        char cwd[CS_PATH_MAX];
        CSSys::sys_getcwd(cwd, sizeof(cwd));
        size_t length = strlen(cwd);
        const char *separator = length && cwd[length - 1] == '/' ? "" : "/";
        snprintf(shown, sizeof(shown), "%s%s%s", cwd, separator, pidFile);
    }
    fprintf(stderr, "Error: MERQ may already be running, process ID: %" PRIu32 "\n", pid);
    fprintf(stderr, "If this is not a MERQ process remove the '%s' file and restart.\n", shown);
}

/* False (reported) when a server holds the process-ID file; otherwise a stale file is gone. */
bool checkProcessIDFile(const char *pidFile) {
    enter_();
    uint32_t pid = 0;
    if (CSProcessIDFile::isHeld(pidFile, &pid)) {
        reportRunningServer(pidFile, pid);
        return false;
    }
    CSProcessIDFile::removeStale(pidFile);
    return true;
}

/* Sends standard output (unless debugging) and standard error to the log file. */
bool redirectStreams(const char *logFile, bool debug) {
    enter_();
    if (!debug) {
        try_(a) {
            CSProcess::redirectOutput(logFile);
        }
        catch_(a) {
            CSException &e = CSException::current();
            fprintf(stderr, "Error %d: freopen(\"%s\", stdout) failed: %s\n", (int)e.getErrorCode(), logFile,
                    e.getMessage());
            return false;
        }
    }
    try_(b) {
        CSProcess::unbufferOutput();
    }
    catch_(b) {
        fprintf(stderr, "Error: setvbuf() failed: %s\n", CSException::current().getMessage());
        return false;
    }
    try_(c) {
        CSProcess::joinErrorToOutput();
    }
    catch_(c) {
        fprintf(stderr, "Error: could not redirect stderr to log file, dup2() failed: %s\n",
                CSException::current().getMessage());
        return false;
    }
    return true;
}

/* Creates the (empty, locked) process-ID file; false (reported) on failure. */
bool createProcessIDFile(const char *pidFile) {
    enter_();
    CSRef<CSProcessIDFile> file(new CSProcessIDFile(pidFile));
    try_(a) {
        file->create();
    }
    catch_(a) {
        CSException &e = CSException::current();
        uint32_t pid = 0;
        /* A server that started since the check holds the lock. */
        if (e.getErrorCode() == EWOULDBLOCK && CSProcessIDFile::isHeld(pidFile, &pid))
            reportRunningServer(pidFile, pid);
        else
            fprintf(stderr, "Error %d: fopen(\"%s\") failed: %s\n", (int)e.getErrorCode(), pidFile,
                    e.getMessage());
        return false;
    }
    gPidFile = file.detach();
    return true;
}

/* Writes our number into the process-ID file; false (logged) on failure. */
bool publishProcessID() {
    enter_();
    try_(a) {
        gPidFile->writeID(CSProcess::getProcessID());
    }
    catch_(a) {
        CSException::logException();
        return false;
    }
    return true;
}

/* serverMain's steps; exceptions pass to serverMain. */
bool prepareAndStart(int argc, const char *const *argv, int *exitCode) {
    enter_();
    {
        CSRef<MERQOptions> options(new MERQOptions());
        options->parse(argc, argv);
        if (options->isDone()) {
            *exitCode = options->isFailed() ? 1 : 0;
            return false;
        }
    }
    const MERQRunSettings &run = gMERQRun;
    if (!enterWorkingDirectory(run.workingDirectory))
        return false;
    if (!checkProcessIDFile(run.pidFile))
        return false;
    if (!redirectStreams(run.logFile, run.debug))
        return false;
    if (!createProcessIDFile(run.pidFile))
        return false;
    printStartupBanner(argc, argv);

    if (!MERQDaemonStartup(run.configFile, run.mimeTypesFile)) {
        reportShutdown();
        return false;
    }
    if (!publishProcessID()) {
        MERQDaemonShutdown();
        reportShutdown();
        return false;
    }
    *exitCode = 0;
    return true;
}

} // namespace

MERQOptions::MERQOptions(MERQRunSettings *settings, FILE *out, FILE *err)
    : CSOptions(SYNOPSIS), mySettings(settings), myOut(out), myErr(err) {
    enter_();
    addOption(MERQ_OPT_HELP, 'h', "help", nullptr, "This help message");
    addOption(MERQ_OPT_DEBUG, 'd', "debug", nullptr,
              "Debug mode: the output is sent to the console (stdout), instead of the log file");
    addOption(MERQ_OPT_PID_FILE, 'p', "pid-file", "pid_file", "The server's process ID log file");
    setDefault(MERQ_OPT_PID_FILE, "./merqd.pid");
    addOption(MERQ_OPT_VERSION, 'v', "version", nullptr, "Display version information");
    addOption(MERQ_OPT_TRACE, 't', "trace-on", nullptr,
              "Write a trace of calls to the server to the log file");
    addOption(MERQ_OPT_CONFIG_FILE, 'c', "config-file", "config_file",
              "The server's configuration file which contains the system parameters");
    setDefault(MERQ_OPT_CONFIG_FILE, "./merq.config");
    addOption(MERQ_OPT_LOG_FILE, 'l', "log-file", "log_file", "The server's message and error log file");
    setDefault(MERQ_OPT_LOG_FILE, "./merqd.log");
    addOption(MERQ_OPT_MIME_TYPES_FILE, 'm', "mime-types-file", "mime_types_file",
              "A text file containing the mapping between MIME types and file extensions");
    setDefault(MERQ_OPT_MIME_TYPES_FILE, "./mime.types");
    addOption(MERQ_OPT_WORKING_DIRECTORY, 'w', "working-directory", "working_directory",
              "The server's working directory");
    addOption(MERQ_OPT_VERBOSE, 0, "verbose", nullptr,
              "Verbose loging: logs all errors, etc. and includes stack traces");
    addOption(MERQ_OPT_RESTORED, 0, "restored", nullptr,
              "This flag indicates that the repository data has been restored. It initiates recovery for all "
              "spaces before client are allowed to connect");
}

void MERQOptions::setOption(uint32_t key, const char *value) {
    if (myDone)
        return;
    switch (key) {
    case MERQ_OPT_HELP:
        printUsage(myOut);
        myDone = true;
        break;
    case MERQ_OPT_VERSION:
        fprintf(myOut, "MERQ version: %s : %d-bit\n", cs_version(), (int)(sizeof(void *) * CHAR_BIT));
        myDone = true;
        break;
    case MERQ_OPT_DEBUG:
        mySettings->debug = true;
        break;
    case MERQ_OPT_TRACE:
        SystemParameters::setTrace(true);
        break;
    case MERQ_OPT_VERBOSE:
        SystemParameters::setVerbose(true);
        break;
    case MERQ_OPT_RESTORED:
        mySettings->restoreMode = MERQ_RESTORE_RESTORED;
        break;
    case MERQ_OPT_CONFIG_FILE:
        mySettings->configFile = value;
        break;
    case MERQ_OPT_LOG_FILE:
        mySettings->logFile = value;
        break;
    case MERQ_OPT_PID_FILE:
        mySettings->pidFile = value;
        break;
    case MERQ_OPT_MIME_TYPES_FILE:
        mySettings->mimeTypesFile = value;
        break;
    case MERQ_OPT_WORKING_DIRECTORY:
        mySettings->workingDirectory = value;
        break;
    default:
        break;
    }
}

void MERQOptions::reportError(const char *format, ...) {
    if (myDone)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(myErr, format, args);
    va_end(args);
    myDone = true;
    myFailed = true;
}

void MERQOptions::missingValue(uint32_t, const char *argument) {
    reportError("Error: expected an value for command line argument: %s\n", argument);
}

void MERQOptions::unexpectedValue(uint32_t, const char *argument, const char *) {
    reportError("Error: command line argument, '%s', does not require a value\n", argument);
}

void MERQOptions::duplicateOption(const char *argument) {
    reportError("Error: command line argument '%s', already specified\n", argument);
}

void MERQOptions::unknownArgument(const char *argument) {
    reportError("Error: unknown command line argument: %s\n", argument);
}

int consoleMain(int argc, const char *const *argv) {
    enter_();
    try_(a) {
        CSProcess::installStopHandler();
    }
    catch_(a) {
        printf("Unable to install console handler: %d\n", (int)CSException::current().getErrorCode());
    }
    int exitCode = 1;
    if (serverMain(argc, argv, &exitCode)) {
        MERQDaemonRun();
        reportShutdown();
    }
    return exitCode;
}

int runServer(int argc, const char *const *argv, MERQStatusCallback status) {
    enter_();
    if (status) {
        status(0);
        status(0);
    }
    int exitCode = 1;
    if (!serverMain(argc, argv, &exitCode))
        return exitCode;
    if (status)
        status(1);
    MERQDaemonRun();
    reportShutdown();
    return 0;
}

bool serverMain(int argc, const char *const *argv, int *exitCode) {
    enter_();
    *exitCode = 1;
    CSProcess::restrictFileCreation();
    bool started = false;
    try_(a) {
        started = prepareAndStart(argc, argv, exitCode);
    }
    catch_(a) {
        CSException::logException();
        *exitCode = 1;
        started = false;
    }
    return started;
}

bool MERQDaemonStartup(const char *configFile, const char *mimeTypesFile) {
    enter_();
    if (!CSThread::startUp()) {
        cs_log(CSLOG_ERROR, "CSThread::startUp() failed.\n");
        return false;
    }
    CSThread *main = CSThread::getMainThread();
    CSThread::setSelf(main);
    CSProcess::setStopTarget(main);

    /*
     * A failing step is logged and what was built is taken down. Deletions
     * finished at start-up remove directories without counting them, so a
     * disk usage of 0 is saved then: loading it recalculates the total from
     * what is left. The network comes last: no request arrives before the
     * restore state is settled.
     */
    try_(a) {
        SystemParameters::setDefaults();
        SystemParameters::loadConfig(configFile);
        SpaceDatabase::loadSpaces();
        if (checkForDeletedSpaces(true))
            SystemParameters::saveDiskUsage(0);
        SystemParameters::loadDiskUsage();
        SessionList::init();
        FileStateList::init();
        setRestoreMode(gMERQRun.restoreMode);
        loadAndSetRestoreState();
        if (getRestoreMode() == MERQ_RESTORE_RECOVERING)
            recoverSpaces();
        uint32_t connections = (uint32_t)SystemParameters::getMaximumConnections();
        MSNetwork::startUp(connections, mimeTypesFile, (int32_t)SystemParameters::getServerPort(),
                           connections);
        MSNetwork::startNetwork();
        gStarted = true;
    }
    catch_(a) {
        CSException::logException();
        MERQDaemonShutdown();
        return false;
    }
    return true;
}

void MERQDaemonRun() {
    enter_();
    CSThread *main = CSThread::getMainThread();
    if (!main)
        return;
    while (!main->mustQuit()) {
        CSThread::sleep(RUN_CYCLE_MS);
        /*
         * A failing cycle is logged and the loop goes on. The total is saved
         * also when it fell to 0: a repository emptied by deletions must not
         * come back with its old total.
         */
        try_(b) {
            serviceSpaceDeletion();
            SystemParameters::saveDiskUsageIfChanged();
        }
        catch_(b) {
            CSException::logException();
        }
    }
    MERQDaemonShutdown();
}

void MERQDaemonShutdown() {
    enter_();
    CSThread *main = CSThread::getMainThread();
    if (main)
        CSThread::setSelf(main);
    /*
     * The network stops first, so no handler uses the tables taken down after
     * it. The total is saved only after a successful start: a failed one may
     * not have loaded it.
     *
     * The main thread object stays: operations still open on this thread
     * refer to it, so whoever started the thread support releases it once
     * its outermost frame has closed (the program's entry).
     */
    MSNetwork::shutDown();
    SpaceDatabase::freeSpaces();
    SessionList::free();
    FileStateList::fsFree();
    if (gStarted) {
        gStarted = false;
        try_(a) {
            SystemParameters::saveDiskUsage(SystemParameters::getDiskUsageTotal());
        }
        catch_(a) {
            CSException::logException();
        }
    }
}

void reportShutdown() {
    enter_();
    CSL.lock();
    fputs(BANNER_RULE, stdout);
    char stamp[CSProcess::TIME_STAMP_SIZE];
    CSProcess::timeStamp(stamp, sizeof(stamp));
    printf("%s Brimvault Personal Server shutdown\n", stamp);
    CSL.unlock();
    if (gPidFile) {
        CSRef<CSProcessIDFile> file(gPidFile);
        gPidFile = nullptr;
        file->remove();
    }
}
