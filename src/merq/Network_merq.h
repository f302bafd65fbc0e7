/*
 * The network: one listening TCP socket, a pool of connection handler threads
 * that take turns accepting on it, the system thread that retires handlers
 * which have waited for their turn too long, and the MIME table.
 *
 * At any moment at most one handler (the listener holder) is blocked in
 * accept; the others serve their connections or wait for the turn. When the
 * holder accepts a connection and nobody waits for the turn, one more handler
 * is started, up to the maximum, so the server keeps listening while every
 * handler is busy. Handlers are named "NetworkHandler%d" (1, 2, ...; a number
 * is never reused).
 *
 * MSNetwork has class-wide state only. openConnection() returns a socket the
 * caller owns; getMimeType() returns a string owned by the MIME table, which
 * lives until shutDown().
 *
 * Thread-safety: the listener lock guards the holder, the waiting count and
 * the listening socket; the handler list's own mutex guards the list, the
 * handler count and serial and each handler's counted flag. When both are
 * held, the listener lock comes first; a handler's connection lock comes after
 * the handler list's mutex. The listener lock's condition is also signalled
 * when a handler ends, for the stop that waits for them. startUp() and
 * shutDown() run on the main thread; the MIME table and the limits are written
 * only there, while no handler runs.
 */
#pragma once

#include "CSMutex.h"
#include "CSThread.h"

#include <atomic>
#include <cstdint>

class CSOrderedList;
class CSSocket;
class CSString;
class MSConnectionHandler;

/* Retires idle handlers about once every RETIRE_CHECK_INTERVAL seconds. */
class MSSystemThread : public CSDaemon {
public:
    static constexpr uint64_t WORK_PERIOD = 1000; /* milliseconds between passes */

    MSSystemThread() : CSDaemon(nullptr, WORK_PERIOD) {}
    bool doWork() override;
};

class MSNetwork {
public:
    static constexpr uint32_t TURN_WAIT = 2000; /* milliseconds per wait for the turn */
    static constexpr int64_t RETIRE_AFTER = 40; /* seconds of waiting before a handler may be retired */
    static constexpr int64_t RETIRE_CHECK_INTERVAL = 20; /* seconds between retirement checks */
    static constexpr size_t HANDLER_NAME_SIZE = 40;      /* "NetworkHandler%d", terminator included */
    /*
     * Milliseconds a stopping server gives the requests in progress once their
     * connections stopped reading (an error reply still goes out) before it
     * cuts off their writes too.
     */
    static constexpr uint64_t STOP_GRACE = 1000;

    /* Loads the MIME table (when a file is named), publishes the port and starts the system thread. */
    static void startUp(uint32_t maxHandlers, const char *mimeTypesFile, int32_t port, uint32_t maxIdle);
    /* Starts the first connection handler. */
    static void startNetwork();
    /*
     * Stops the system thread and every handler, closes the port, frees the
     * MIME table. Connections end whatever their clients do: their reads end at
     * once (an idle keep-alive connection closes), their writes after STOP_GRACE.
     */
    static void shutDown();
    static bool isShuttingDown() { return gShuttingDown.load(); }

    /* Waits for the turn and accepts the next connection; null means the handler must end. */
    static CSSocket *openConnection(MSConnectionHandler *handler);
    /* True when the handler has become the listener holder. */
    static bool lockListenerSocket(MSConnectionHandler *handler) CS_EXCLUDES(gListenerLock);
    /* Gives up the turn; true when no handler is waiting for it. */
    static bool unlockListenerSocket() CS_EXCLUDES(gListenerLock);
    /* Accepts into `socket`; false when the port is closed. A failed accept gives up the turn and raises. */
    static bool try_openSocket(CSSocket *socket) CS_EXCLUDES(gListenerLock);
    /* One more handler, unless shutting down or at the maximum. */
    static void startConnectionHandler() CS_EXCLUDES(gHandlers);
    /* A handler's end: it leaves the count, and listening goes on when nobody else listens. */
    static void connectionHandlerDied(MSConnectionHandler *handler) CS_EXCLUDES(gListenerLock, gHandlers);
    /* Subtracts a counted handler from the handler count, exactly once. */
    static void decrementHandlerCount(MSConnectionHandler *handler) CS_EXCLUDES(gHandlers);
    /* Retires one handler that waited for the turn too long; true when one was retired. */
    static bool killListener() CS_EXCLUDES(gListenerLock, gHandlers);
    /* Interrupts the connection of every handler (see MSConnectionHandler::interruptConnection). */
    static void interruptConnections(bool sending) CS_EXCLUDES(gHandlers);
    /* Waits until no counted handler is left or `milliseconds` have passed. */
    static void waitForHandlers(uint64_t milliseconds) CS_EXCLUDES(gListenerLock, gHandlers);
    /* Releases `object`; an exception is logged, not passed on. */
    static void try_release(CSObject *object);

    static void loadMimeFileExtensionMapping(const char *fileName);
    /* The MIME type of a file extension (no dot, any letter case), or null. */
    static CSString *getMimeType(const char *extension);

    static uint32_t getHandlerCount() CS_EXCLUDES(gHandlers);
    static uint32_t getWaitingCount() CS_EXCLUDES(gListenerLock);

    static CSSync gListenerLock;
    static CSThreadList gHandlers CS_ACQUIRED_AFTER(gListenerLock);

private:
    static CSSocket *gListener CS_GUARDED_BY(gListenerLock);
    static MSConnectionHandler *gHolder CS_GUARDED_BY(gListenerLock);
    static uint32_t gWaitingCount CS_GUARDED_BY(gListenerLock);
    static uint32_t gHandlerCount CS_GUARDED_BY(gHandlers);
    static uint32_t gHandlerSerial CS_GUARDED_BY(gHandlers);
    /* Written by startUp() before any handler exists. */
    static uint32_t gMaxHandlers;
    static uint32_t gIdleLimit;
    static std::atomic<bool> gShuttingDown;
    /* Main thread only. */
    static MSSystemThread *gSystemThread;
    static CSOrderedList *gMimeTable;

    friend class MSSystemThread;
    /* Seconds; the system thread's own. */
    static int64_t gLastIdleCheck;
};
