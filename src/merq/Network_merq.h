/*
 * The network: one listening TCP socket, a pool of connection handler threads
 * that take turns waiting for work, the system thread that retires handlers
 * which have waited for their turn too long, and the MIME table.
 *
 * Work is a new connection on the listening socket or an idle keep-alive
 * connection whose next request has arrived. Idle connections wait in one
 * socket set instead of holding a handler each. At any moment at most one
 * handler (the listener holder) waits on that set; it accepts a new
 * connection or collects the connections that became ready, serves one and
 * leaves the others in the ready queue, where handlers coming back for work
 * take them without sleeping. The others wait for the turn. A connection idle
 * longer than "connection-timeout" is handed to a handler as expired, which
 * answers with the receive time-out error and closes it.
 *
 * Open connections (served, idle or ready) number at most the maximum: at the
 * maximum the listening socket is not watched and further clients wait in the
 * accept backlog. When a handler takes work and nobody is left to wait for
 * new work, one more handler is started, up to the maximum, so the server
 * keeps listening while every handler is busy. Handlers are named
 * "NetworkHandler%d" (1, 2, ...; a number is never reused).
 *
 * MSNetwork has class-wide state only. openConnection() returns a connection
 * the caller owns; getMimeType() returns a string owned by the MIME table,
 * which lives until shutDown().
 *
 * Thread-safety: the listener lock guards the holder, the waiting count, the
 * listening socket, the idle and ready connections and the connection count;
 * the handler list's own mutex guards the list, the handler count and serial
 * and each handler's counted flag. When both are held, the listener lock comes
 * first; a handler's connection lock comes after the handler list's mutex. The
 * listener lock's condition is also signalled when a handler ends, for the
 * stop that waits for them. startUp() and shutDown() run on the main thread;
 * the MIME table, the socket set and the limits are written only there, while
 * no handler runs.
 */
#pragma once

#include "CSMutex.h"
#include "CSStorage.h"
#include "CSThread.h"

#include <atomic>
#include <cstdint>

class CSOrderedList;
class CSSocket;
class CSSocketSet;
class CSString;
class MSConnection;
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
    static constexpr uint32_t READY_BATCH = 64;          /* ready sockets collected per wait */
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
     * MIME table. Connections end whatever their clients do: a handler's read
     * ends at once, its writes after STOP_GRACE; idle connections are closed
     * once the handlers have stopped.
     */
    static void shutDown();
    static bool isShuttingDown() { return gShuttingDown.load(); }

    /*
     * The handler's next work: a new connection (no streams yet) or an idle one
     * whose next request has arrived or whose wait ran out. Waits for the turn
     * when there is none; null means the handler must end. A failed accept
     * gives up the turn and raises.
     */
    static MSConnection *openConnection(MSConnectionHandler *handler) CS_EXCLUDES(gListenerLock);
    /*
     * True when the handler may go on: either *ready receives a connection from
     * the ready queue (then *lonely tells whether no other handler is left to
     * wait for work), or the handler has become the listener holder.
     */
    static bool lockListenerSocket(MSConnectionHandler *handler, MSConnection **ready, bool *lonely)
        CS_EXCLUDES(gListenerLock);
    /* Gives up the turn; true when no handler is waiting for it. */
    static bool unlockListenerSocket() CS_EXCLUDES(gListenerLock);
    /* Accepts a connection waiting on the port into `socket`; false when none waits or the port is closed. */
    static bool try_openSocket(CSSocket *socket) CS_EXCLUDES(gListenerLock);
    /* Keeps a served connection until its next request arrives (takes the reference). */
    static void parkConnection(MSConnection *connection) CS_EXCLUDES(gListenerLock);
    /* A connection's end, after its socket was closed: it leaves the connection count. */
    static void endConnection() CS_EXCLUDES(gListenerLock);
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
    static uint32_t getConnectionCount() CS_EXCLUDES(gListenerLock);

    static CSSync gListenerLock;
    static CSThreadList gHandlers CS_ACQUIRED_AFTER(gListenerLock);

private:
    /* The holder's wait on the socket set; the connection it serves, or null. *lonely as for
     * lockListenerSocket. */
    static MSConnection *waitForWork(MSConnectionHandler *handler, bool *lonely) CS_EXCLUDES(gListenerLock);
    /* Moves reported and expired idle connections to the ready queue. */
    static void collectReady(void **tags, uint32_t count) CS_REQUIRES(gListenerLock);
    static void expireIdle(int64_t now) CS_REQUIRES(gListenerLock);
    /* The oldest ready connection (a reference for the caller), or null. */
    static MSConnection *takeReady() CS_REQUIRES(gListenerLock);
    /* Milliseconds the holder may wait before an idle connection runs out (TURN_WAIT at most). */
    static int32_t holderWaitTime(int64_t now) CS_REQUIRES(gListenerLock);
    /* Wakes one waiting handler when work or the turn is free and no wake-up is on its way. */
    static void promote() CS_REQUIRES(gListenerLock);
    /* Watches the listening socket only while another connection may be opened. */
    static void updateListener() CS_REQUIRES(gListenerLock);
    /* True when no handler waits for work or holds the turn: somebody must be started. */
    static bool nobodyListens() CS_REQUIRES(gListenerLock);
    /* After a handler took work: passes a wake-up on; true when one more handler must start. */
    static bool handOut() CS_REQUIRES(gListenerLock);
    /* Closes the idle and ready connections of a stopping server. */
    static void closeIdleConnections() CS_EXCLUDES(gListenerLock);

    static CSSocket *gListener CS_GUARDED_BY(gListenerLock);
    static MSConnectionHandler *gHolder CS_GUARDED_BY(gListenerLock);
    static uint32_t gWaitingCount CS_GUARDED_BY(gListenerLock);
    /* Idle connections, newest at the front; ready connections, oldest at the back. */
    static CSLinkedList gIdle CS_GUARDED_BY(gListenerLock);
    static CSLinkedList gReady CS_GUARDED_BY(gListenerLock);
    static uint32_t gConnectionCount CS_GUARDED_BY(gListenerLock);
    static bool gListenerWatched CS_GUARDED_BY(gListenerLock);
    static bool gWakePending CS_GUARDED_BY(gListenerLock);
    static uint32_t gHandlerCount CS_GUARDED_BY(gHandlers);
    static uint32_t gHandlerSerial CS_GUARDED_BY(gHandlers);
    /* Written by startUp() before any handler exists. */
    static uint32_t gMaxHandlers;
    static uint32_t gIdleLimit;
    static std::atomic<bool> gShuttingDown;
    /* Written by startUp() and shutDown() while no handler runs. */
    static CSSocketSet *gSocketSet;
    /* Main thread only. */
    static MSSystemThread *gSystemThread;
    static CSOrderedList *gMimeTable;

    friend class MSSystemThread;
    /* Seconds; the system thread's own. */
    static int64_t gLastIdleCheck;
};
