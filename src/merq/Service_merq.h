/*
 * The server as a system service. The entry's first argument chooses
 * "install" (write the service unit that starts the program at boot),
 * "remove" (delete it) or "S" (the service run: the server through runServer,
 * its state reported to the service manager, the stop signals as the stop
 * control, and a failed start reported to the system log with the text of the
 * start-up log).
 *
 * MERQServiceStatus is the state the service manager is told about; every
 * report goes out under its lock, so reports keep their order. Texts returned
 * by the new... operations belong to the caller.
 *
 * Thread-safety: the commands and the service run belong to the program's
 * main thread; the status may be used from any thread (the stop control runs
 * on a thread of its own).
 */
#pragma once

#include "CSMutex.h"
#include "CSService.h"
#include "CSString.h"

#include <cstdint>

class CSThread;

/* The states of a service, as the service manager knows them. */
enum MERQServiceState : uint32_t {
    MERQ_SERVICE_STOPPED = 1,
    MERQ_SERVICE_START_PENDING = 2,
    MERQ_SERVICE_STOP_PENDING = 3,
    MERQ_SERVICE_RUNNING = 4,
    MERQ_SERVICE_CONTINUE_PENDING = 5,
    MERQ_SERVICE_PAUSE_PENDING = 6,
    MERQ_SERVICE_PAUSED = 7,
};

class MERQServiceStatus {
public:
    /* How long the service manager should wait after a pending report (milliseconds). */
    static constexpr uint64_t WAIT_HINT_MS = 60000;

    MERQServiceStatus() = default;
    MERQServiceStatus(const MERQServiceStatus &) = delete;
    MERQServiceStatus &operator=(const MERQServiceStatus &) = delete;

    /* Takes over `notifier` (null: reports go nowhere); a previous one is released. */
    void setNotifier(CSServiceNotifier *notifier);
    /* The new state with checkpoint 0, not yet reported. */
    void setState(MERQServiceState state);
    /* Tells the service manager the status; a pending state first counts its checkpoint up. */
    void report();
    /* The status callback of runServer: 0 while starting, 1 once the server runs. */
    void serverStatus(int32_t status);
    /* The stop control: stop pending is reported and `target` is told to quit. */
    void stop(CSThread *target);

    MERQServiceState getState();
    uint32_t getCheckpoint();

    /* The notification for a state ("READY=1", "STOPPING=1", "STATUS=..." lines). */
    static CSString *newStatusText(MERQServiceState state, uint32_t checkpoint);
    static bool isPending(MERQServiceState state);

private:
    void reportLocked() CS_REQUIRES(myLock);

    CSMutex myLock;
    MERQServiceState myState CS_GUARDED_BY(myLock) = MERQ_SERVICE_STOPPED;
    uint32_t myCheckpoint CS_GUARDED_BY(myLock) = 0;
    CSRef<CSServiceNotifier> myNotifier CS_GUARDED_BY(myLock);
};

class MERQService {
public:
    static constexpr const char *SERVICE_NAME = "Brimvault_PS";
    static constexpr const char *DISPLAY_NAME = "Brimvault Personal Server";
    static constexpr const char *UNIT_FILE_NAME = "Brimvault_PS.service";
    static constexpr const char *DEFAULT_UNIT_DIR = "/etc/systemd/system";
    /* Environment variable naming another unit directory (tests, staging). */
    static constexpr const char *UNIT_DIR_VARIABLE = "MERQ_UNIT_DIR";
    static constexpr const char *STARTUP_LOG_NAME = "NORVA_Startup.log";
    /* Longest start-up log text that a failure report carries (bytes). */
    static constexpr size_t REPORT_TEXT_MAX = 255;

    /* True when `argument` names the command ("install", "remove", "S"), whatever its case. */
    static bool isCommand(const char *argument, const char *command);

    /* "install" with argv[2..] as the server's arguments; prints the outcome; the exit status. */
    static int install(int argc, const char *const *argv);
    /* "remove"; prints the outcome; the exit status. */
    static int remove();
    /* "S" with argv[2..] as the server's arguments; the exit status (1 when the server did not start). */
    static int serviceMain(int argc, const char *const *argv);

    /*
     * The unit that runs the program at `programPath` as the service with
     * `args` (the arguments after "install"; "-d" in any case is left out).
     * Throws EINVAL for a control character in a path or argument.
     */
    static CSString *newUnitText(const char *programPath, int count, const char *const *args);
};
