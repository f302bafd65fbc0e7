#include "Service_merq.h"
#include "merq_daemon.h"

#include "CSException.h"
#include "CSLog.h"
#include "CSPath.h"
#include "CSSys.h"
#include "CSThread.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

namespace {

/* Microseconds in a millisecond, for the wait hint the service manager reads. */
constexpr uint64_t USEC_PER_MS = 1000;
/* Longest message of a start-up log that could not be opened (bytes, terminator included). */
constexpr size_t OPEN_FAILURE_SIZE = 120;
/* Longest line about a service that could not be set up (bytes, terminator included). */
constexpr size_t SETUP_FAILURE_SIZE = 100;

const char FAILED_START_TEXT[] = "An error occurred while starting the Brimvault Personal Server service.\n"
                                 "Check the Brimvault Personal Server error log for details.\n";
/* The heading of every failed-start report in the system log. */
const char FAILED_START_HEADING[] = "Brimvault Personal Server Error:\n";

MERQServiceStatus gStatus;
/* Open from the start of the service run until the server runs or the run ends. */
CSStartupLog gStartupLog;

/* Waits for the stop signals of the process and turns each into the stop control. */
class MERQServiceControl : public CSThread {
public:
    MERQServiceControl() { setName("ServiceControl"); }

    uint32_t run() override {
        enter_();
        for (;;) {
            CSService::waitStopSignal();
            if (mustQuit())
                return 0;
            gStatus.stop(CSThread::getMainThread());
        }
    }

    /* Ends the wait and the thread. */
    void finish() {
        enter_();
        setMustQuit();
        try_(a) {
            CSService::interruptStopWait(this);
        }
        catch_(a) {
            /* A control that has already ended has no wait to end. */
        }
        join();
    }
};

bool isControlCharacter(char c) {
    return (unsigned char)c < 0x20 || c == 0x7f;
}

/* Doubles the characters the service manager expands ("%" specifiers, "$" variables). */
void appendEscaped(CSStringBuffer *out, char c) {
    if (isControlCharacter(c))
        CSException::throwOSError(CS_CONTEXT, EINVAL);
    if (c == '%' || c == '$')
        out->append(c);
    out->append(c);
}

bool needsQuotes(const char *word) {
    return !*word || strcmp(word, ";") == 0 || strpbrk(word, " \t\"'\\") != nullptr;
}

/* One word of the command line, quoted when blanks, quotes or backslashes would split or change it. */
void appendCommandWord(CSStringBuffer *line, const char *word) {
    enter_();
    bool quoted = needsQuotes(word);
    if (quoted)
        line->append('"');
    for (const char *p = word; *p; p++) {
        if (quoted && (*p == '"' || *p == '\\'))
            line->append('\\');
        appendEscaped(line, *p);
    }
    if (quoted)
        line->append('"');
}

/* The directory that holds the program (the program path cut at its last separator). */
void appendProgramDirectory(CSStringBuffer *out, const char *programPath) {
    enter_();
    const char *last = strrchr(programPath, '/');
    if (!last || last == programPath) {
        out->append('/');
        return;
    }
    for (const char *p = programPath; p < last; p++)
        appendEscaped(out, *p);
}

void unitPath(char *buffer, size_t size) {
    const char *directory = CSService::getVariable(MERQService::UNIT_DIR_VARIABLE);
    cs_path_join(buffer, size, directory && *directory ? directory : MERQService::DEFAULT_UNIT_DIR,
                 MERQService::UNIT_FILE_NAME);
}

void reportFailedStart(const char *text) {
    CSStringBuffer message;
    message.append(FAILED_START_HEADING);
    message.append(text);
    CSService::systemLog(MERQService::SERVICE_NAME, message.getBuffer(true));
}

void reportSetupFailure(int32_t err) {
    char line[SETUP_FAILURE_SIZE];
    snprintf(line, sizeof(line), "Cannot start service, ERROR %ld.", (long)err);
    CSService::systemLog(MERQService::SERVICE_NAME, line);
}

void statusCallback(int32_t status) {
    if (status == 1)
        gStartupLog.discard();
    gStatus.serverStatus(status);
}

/* The report of a failed start: the start of the start-up log, or the fixed text when it is empty. */
void reportStartupLog() {
    char text[MERQService::REPORT_TEXT_MAX + 1];
    if (gStartupLog.readStart(text, sizeof(text)) == 0)
        reportFailedStart(FAILED_START_TEXT);
    else
        reportFailedStart(text);
}

/* Opens the start-up log in the current directory; false (reported) when it cannot. */
bool openStartupLog() {
    enter_();
    try_(a) {
        char cwd[CS_PATH_MAX];
        char path[CS_PATH_MAX];
        CSSys::sys_getcwd(cwd, sizeof(cwd));
        /* Kept absolute: the server may change the current directory before the log is removed. */
        cs_path_join(path, sizeof(path), cwd, MERQService::STARTUP_LOG_NAME);
        gStartupLog.open(path);
    }
    catch_(a) {
        int err = (int)CSException::current().getErrorCode();
        char reason[OPEN_FAILURE_SIZE];
        CSException::osErrorText(err, reason, sizeof(reason));
        char text[OPEN_FAILURE_SIZE];
        /* Cut to its size when the reason is long. */
        if (snprintf(text, sizeof(text), "Error %d: freopen(\"%s\", stderr) failed: %s\n", err,
                     MERQService::STARTUP_LOG_NAME, reason) < 0)
            text[0] = '\0';
        reportFailedStart(text);
        return false;
    }
    return true;
}

/* The server's run in the service; the exit status. */
int runWorker(int argc, const char *const *argv) {
    enter_();
    int status = 1;
    if (openStartupLog()) {
        try_(a) {
            status = runServer(argc, argv, statusCallback);
        }
        catch_(a) {
            CSException::logException();
            status = 1;
        }
        if (status != 0 && gStartupLog.isOpen())
            reportStartupLog();
    }
    gStartupLog.discard();
    gStatus.setState(MERQ_SERVICE_STOPPED);
    gStatus.report();
    return status;
}

/* The notification channel, the stop control and the program's directory; false (reported) on failure. */
bool setUpService(CSRef<MERQServiceControl> *control) {
    enter_();
    try_(a) {
        gStatus.setNotifier(
            CSServiceNotifier::newNotifier(CSService::getVariable(CSService::NOTIFY_SOCKET_VARIABLE)));
        CSService::blockStopSignals();
        CSRef<MERQServiceControl> thread(new MERQServiceControl());
        thread->start();
        /* Only a started control is handed on: finish() expects a thread to wake. */
        *control = std::move(thread);
        gStatus.report();

        char program[CS_PATH_MAX];
        CSService::getProgramPath(program, sizeof(program));
        *strrchr(program, '/') = '\0';
        CSSys::sys_setcwd(program[0] ? program : "/");
        gStatus.report();
    }
    catch_(a) {
        reportSetupFailure(CSException::current().getErrorCode());
        return false;
    }
    return true;
}

} // namespace

void MERQServiceStatus::setNotifier(CSServiceNotifier *notifier) {
    CSScopedLock guard(&myLock);
    myNotifier.reset(notifier);
}

void MERQServiceStatus::setState(MERQServiceState state) {
    CSScopedLock guard(&myLock);
    myCheckpoint = 0;
    myState = state;
}

void MERQServiceStatus::report() {
    CSScopedLock guard(&myLock);
    reportLocked();
}

void MERQServiceStatus::reportLocked() {
    enter_();
    if (isPending(myState))
        myCheckpoint++;
    if (!myNotifier)
        return;
    CSRef<CSString> text(newStatusText(myState, myCheckpoint));
    myNotifier->notify(text->getCString());
}

void MERQServiceStatus::serverStatus(int32_t status) {
    CSScopedLock guard(&myLock);
    if (status == 0) {
        if (isPending(myState))
            reportLocked();
        return;
    }
    MERQServiceState previous = myState;
    myCheckpoint = 0;
    myState = MERQ_SERVICE_RUNNING;
    if (previous == MERQ_SERVICE_START_PENDING || previous == MERQ_SERVICE_CONTINUE_PENDING)
        reportLocked();
}

void MERQServiceStatus::stop(CSThread *target) {
    {
        CSScopedLock guard(&myLock);
        /* A stop after the run has ended has nothing left to report. */
        if (myState != MERQ_SERVICE_STOPPED) {
            myCheckpoint = 0;
            myState = MERQ_SERVICE_STOP_PENDING;
            reportLocked();
        }
    }
    if (target)
        target->setMustQuit();
}

MERQServiceState MERQServiceStatus::getState() {
    CSScopedLock guard(&myLock);
    return myState;
}

uint32_t MERQServiceStatus::getCheckpoint() {
    CSScopedLock guard(&myLock);
    return myCheckpoint;
}

bool MERQServiceStatus::isPending(MERQServiceState state) {
    return state == MERQ_SERVICE_START_PENDING || state == MERQ_SERVICE_STOP_PENDING ||
           state == MERQ_SERVICE_CONTINUE_PENDING || state == MERQ_SERVICE_PAUSE_PENDING;
}

CSString *MERQServiceStatus::newStatusText(MERQServiceState state, uint32_t checkpoint) {
    enter_();
    CSStringBuffer text;
    switch (state) {
    case MERQ_SERVICE_RUNNING:
        text.append("READY=1\nSTATUS=Running");
        break;
    case MERQ_SERVICE_PAUSED:
        text.append("STATUS=Paused");
        break;
    case MERQ_SERVICE_STOPPED:
        text.append("STATUS=Stopped");
        break;
    default: {
        const char *what = state == MERQ_SERVICE_START_PENDING   ? "Start"
                           : state == MERQ_SERVICE_STOP_PENDING  ? "Stop"
                           : state == MERQ_SERVICE_PAUSE_PENDING ? "Pause"
                                                                 : "Continue";
        if (state == MERQ_SERVICE_STOP_PENDING)
            text.append("STOPPING=1\n");
        text.appendf("STATUS=%s pending, checkpoint %" PRIu32 "\nEXTEND_TIMEOUT_USEC=%" PRIu64, what,
                     checkpoint, WAIT_HINT_MS * USEC_PER_MS);
        break;
    }
    }
    return CSString::newString(&text);
}

bool MERQService::isCommand(const char *argument, const char *command) {
    return argument && strcasecmp(argument, command) == 0;
}

CSString *MERQService::newUnitText(const char *programPath, int count, const char *const *args) {
    enter_();
    CSStringBuffer text;
    text.appendf("[Unit]\nDescription=%s\nAfter=network.target\n\n[Service]\nType=notify\nExecStart=",
                 DISPLAY_NAME);
    appendCommandWord(&text, programPath);
    text.append(" S");
    for (int i = 0; i < count; i++) {
        /* The service has no console: its output always goes to the log file. */
        if (strcasecmp(args[i], "-d") == 0)
            continue;
        text.append(' ');
        appendCommandWord(&text, args[i]);
    }
    text.append("\nWorkingDirectory=");
    appendProgramDirectory(&text, programPath);
    text.append("\n\n[Install]\nWantedBy=multi-user.target\n");
    return CSString::newString(&text);
}

int MERQService::install(int argc, const char *const *argv) {
    enter_();
    const char *step = "finding the program path";
    try_(a) {
        char program[CS_PATH_MAX];
        CSService::getProgramPath(program, sizeof(program));
        step = "building the command line";
        CSRef<CSString> text(newUnitText(program, argc - 2, argv + 2));
        step = "writing the unit file";
        char path[CS_PATH_MAX];
        unitPath(path, sizeof(path));
        CSService::createTextFile(path, text->getCString());
    }
    catch_(a) {
        int32_t err = CSException::current().getErrorCode();
        if (err == ENOMEM)
            printf("Installation failed: Out of memory.\n");
        else
            printf("Installation failed, %s Error: %d.\n", step, (int)err);
        return 1;
    }
    printf("Service installed.\n");
    return 0;
}

int MERQService::remove() {
    enter_();
    try_(a) {
        char path[CS_PATH_MAX];
        unitPath(path, sizeof(path));
        CSService::removeFile(path);
    }
    catch_(a) {
        printf("Remove failed, removing the unit file Error: %d.\n",
               (int)CSException::current().getErrorCode());
        return 1;
    }
    printf("Service removed.\n");
    return 0;
}

int MERQService::serviceMain(int argc, const char *const *argv) {
    enter_();
    gStatus.setState(MERQ_SERVICE_START_PENDING);
    CSRef<MERQServiceControl> control;
    int status = 1;
    if (setUpService(&control)) {
        /* The step that prepares the worker's wait, as the service host counts its checkpoints. */
        gStatus.report();
        /* The server sees the service's name and the arguments after "S". */
        std::vector<const char *> args;
        args.push_back(SERVICE_NAME);
        for (int i = 2; i < argc; i++)
            args.push_back(argv[i]);
        status = runWorker((int)args.size(), args.data());
    } else {
        gStatus.setState(MERQ_SERVICE_STOPPED);
        gStatus.report();
    }
    if (control)
        control->finish();
    gStatus.setNotifier(nullptr);
    return status;
}
