/*
 * Implements the turn-taking of the connection handlers. lockListenerSocket either gives a handler
 * a ready connection or makes it the holder. waitForWork lets the holder wait on the socket set,
 * accept a new client, move reported idle connections to the ready queue and expire overdue ones.
 * parkConnection returns served connections to the set. The holder, waiting count, connection
 * count and wake-pending flag, all under the listener lock, decide through promote and handOut
 * whether to wake a waiter or start another handler. startUp must come before startNetwork, and
 * shutDown stops the system thread, the handlers and the connections in stages.
 */
#include "Network_merq.h"

#include "ConnectionHandler_merq.h"
#include "Connection_merq.h"
#include "Mime_merq.h"
#include "config_merq.h"

#include "CSException.h"
#include "CSLog.h"
#include "CSSocket.h"
#include "CSSocketSet.h"
#include "CSStorage.h"
#include "CSSys.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>

CSSync MSNetwork::gListenerLock;
CSThreadList MSNetwork::gHandlers;
CSSocket *MSNetwork::gListener = nullptr;
MSConnectionHandler *MSNetwork::gHolder = nullptr;
uint32_t MSNetwork::gWaitingCount = 0;
CSLinkedList MSNetwork::gIdle;
CSLinkedList MSNetwork::gReady;
uint32_t MSNetwork::gConnectionCount = 0;
bool MSNetwork::gListenerWatched = false;
bool MSNetwork::gWakePending = false;
CSSocketSet *MSNetwork::gSocketSet = nullptr;
uint32_t MSNetwork::gHandlerCount = 0;
uint32_t MSNetwork::gHandlerSerial = 0;
uint32_t MSNetwork::gMaxHandlers = 0;
uint32_t MSNetwork::gIdleLimit = 0;
std::atomic<bool> MSNetwork::gShuttingDown{false};
MSSystemThread *MSNetwork::gSystemThread = nullptr;
CSOrderedList *MSNetwork::gMimeTable = nullptr;
int64_t MSNetwork::gLastIdleCheck = 0;

namespace {

void logIfVerbose() {
    if (SystemParameters::isVerbose())
        CSException::logException();
}

// Handler-list members are the CSThread part of each handler, so the cast goes through CSThread.
MSConnectionHandler *handlerOf(CSObject *member) {
    return static_cast<MSConnectionHandler *>(static_cast<CSThread *>(member));
}

/* The listening socket's tag in the socket set; connections are tagged with themselves. */
char gListenerTag;

// A steady clock keeps idle deadlines unaffected by changes to the wall clock.
int64_t nowMicroseconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

void MSNetwork::startUp(uint32_t maxHandlers, const char *mimeTypesFile, int32_t port, uint32_t maxIdle) {
    enter_();
    {
        CSScopedLock guard(&gListenerLock);
        gListener = nullptr;
        gHolder = nullptr;
        gWaitingCount = 0;
        gConnectionCount = 0;
        gListenerWatched = false;
        gWakePending = false;
    }
    {
        CSScopedLock guard(&gHandlers);
        gHandlerCount = 0;
    }
    gShuttingDown = false;
    gLastIdleCheck = 0;
    if (mimeTypesFile) {
        gMimeTable = new (std::nothrow) CSOrderedList();
        if (!gMimeTable)
            CSException::throwOSError(CS_CONTEXT, ENOMEM);
        loadMimeFileExtensionMapping(mimeTypesFile);
    }
    // For example, maxHandlers 10 with maxIdle 4 gives 4, and with maxIdle 20 gives 10;
    // maxHandlers 0 leaves maxIdle unchanged.
    gIdleLimit = maxHandlers == 0 ? maxIdle : (maxIdle < maxHandlers ? maxIdle : maxHandlers);
    gMaxHandlers = maxHandlers;
    CSSocket::initSockets();
    cs_logf(CSLOG_NOTE, "Brimvault Personal Server listening on port %d\n", (int)port);

    CSRef<CSSocket> listener(CSSocket::newSocket());
    listener->publish(nullptr, port);
    gSocketSet = CSSocketSet::newSet();
    {
        CSScopedLock guard(&gListenerLock);
        // The listener's tag lets waitForWork tell an incoming client from a connection whose
        // request has arrived.
        gSocketSet->addListener(listener.get(), &gListenerTag);
        gListenerWatched = true;
        gListener = listener.detach();
    }
    CSRef<MSSystemThread> system(new (std::nothrow) MSSystemThread());
    if (!system)
        CSException::throwOSError(CS_CONTEXT, ENOMEM);
    system->setName("SystemThread");
    system->start();
    gSystemThread = system.detach();
}

void MSNetwork::startNetwork() {
    enter_();
    startConnectionHandler();
}

void MSNetwork::shutDown() {
    enter_();
    // Set first, so that handlers asking for a new handler during the stop are refused by
    // startConnectionHandler.
    gShuttingDown = true;
    if (gSystemThread) {
        CSRef<MSSystemThread> system(gSystemThread);
        gSystemThread = nullptr;
        try_(a) {
            system->stop();
        }
        catch_(a) {
            CSException::logException();
        }
    }
    gHandlers.quitAllThreads();
    /* Reads in handlers end now; requests in progress can still send their replies. */
    interruptConnections(false);
    bool published = false;
    {
        CSScopedLock guard(&gListenerLock);
        // Tells the holder to quit, so that waitForWork accepts no new client once its wait ends.
        if (gHolder)
            gHolder->setMustQuit();
        if (gListener) {
            published = true;
            /* An accept in progress ends; the holder keeps its own reference until then. */
            gListener->close();
            try_release(gListener);
            gListener = nullptr;
        }
        /* Handlers waiting for the turn see their must-quit flag now instead of after their slice. */
        gListenerLock.wakeup();
    }
    /* The holder's wait ends now, also while the port is not watched. */
    if (gSocketSet)
        gSocketSet->interrupt();
    waitForHandlers(STOP_GRACE);
    /* A client that neither sends nor reads keeps no handler beyond the grace. */
    interruptConnections(true);
    try_(b) {
        gHandlers.stopAllThreads();
    }
    catch_(b) {
        CSException::logException();
    }
    // Run after the handlers have stopped, so that no handler can park another connection
    // meanwhile.
    closeIdleConnections();
    if (gSocketSet) {
        try_release(gSocketSet);
        gSocketSet = nullptr;
    }
    if (gMimeTable) {
        try_release(gMimeTable);
        gMimeTable = nullptr;
    }
    if (published)
        cs_log(CSLOG_NOTE, "Brimvault Personal Server no longer published\n");
}

void MSNetwork::interruptConnections(bool sending) {
    enter_();
    CSScopedLock guard(&gHandlers);
    for (CSObject *member = gHandlers.getFront(); member; member = member->getPrevLink())
        handlerOf(member)->interruptConnection(sending);
}

void MSNetwork::waitForHandlers(uint64_t milliseconds) {
    enter_();
    using namespace std::chrono;
    // The remaining time is recomputed after each wake-up, so handler ends signalled by
    // connectionHandlerDied never extend the deadline. For example, woken after 300 of 1000 ms,
    // the next wait is 700 ms.
    steady_clock::time_point deadline = steady_clock::now() + std::chrono::milliseconds(milliseconds);
    CSScopedLock guard(&gListenerLock);
    while (getHandlerCount() > 0) {
        int64_t remaining = duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
        if (remaining <= 0)
            break;
        gListenerLock.wait((uint64_t)remaining);
    }
}

MSConnection *MSNetwork::openConnection(MSConnectionHandler *handler) {
    enter_();
    for (;;) {
        MSConnection *ready = nullptr;
        bool lonely = false;
        if (!lockListenerSocket(handler, &ready, &lonely))
            return nullptr;
        // Null here means the holder's wait brought nothing, so the handler asks for the turn
        // again. Only lockListenerSocket's refusal ends the loop with null.
        CSRef<MSConnection> connection(ready ? ready : waitForWork(handler, &lonely));
        if (!connection)
            continue;
        // A fresh accept time keeps killListener from retiring a handler that has just got work.
        handler->lastAcceptTime = CSSys::sys_time();
        /* The connection is served even when no further handler can be started. */
        if (lonely) {
            try_(a) {
                startConnectionHandler();
            }
            catch_(a) {
                CSException::logException();
            }
        }
        return connection.detach();
    }
}

bool MSNetwork::lockListenerSocket(MSConnectionHandler *handler, MSConnection **ready, bool *lonely) {
    enter_();
    *ready = nullptr;
    if (handler->mustQuit())
        return false;
    CSScopedLock guard(&gListenerLock);
    // The checks run in order on each pass: quit, then ready work, then a free turn; otherwise the
    // handler waits up to TURN_WAIT and checks again.
    for (;;) {
        if (handler->mustQuit() || !gListener) {
            /* A wake-up meant for work must not end with a handler that leaves. */
            promote();
            return false;
        }
        if ((*ready = takeReady()) != nullptr) {
            *lonely = handOut();
            return true;
        }
        if (!gHolder)
            break;
        gWaitingCount++;
        handler->waitingForTurn = true;
        try_(a) {
            gListenerLock.wait(TURN_WAIT);
        }
        catch_(a) {
            logIfVerbose();
        }
        gWaitingCount--;
        handler->waitingForTurn = false;
        // Clears the flag that promote set, so the next event can wake another waiter.
        gWakePending = false;
    }
    gHolder = handler;
    return true;
}

bool MSNetwork::unlockListenerSocket() {
    CSScopedLock guard(&gListenerLock);
    gHolder = nullptr;
    promote();
    return gWaitingCount == 0;
}

MSConnection *MSNetwork::waitForWork(MSConnectionHandler *handler, bool *lonely) {
    enter_();
    int32_t waitTime;
    {
        CSScopedLock guard(&gListenerLock);
        // Computed under the lock, but the wait itself runs outside it so that other handlers can
        // park and take work meanwhile.
        waitTime = holderWaitTime(nowMicroseconds());
    }
    void *tags[READY_BATCH];
    uint32_t count = 0;
    try_(a) {
        count = gSocketSet->wait(tags, READY_BATCH, waitTime);
    }
    catch_(a) {
        // The turn is given up before the error is passed on, so that waiting handlers are not
        // left without a holder.
        unlockListenerSocket();
        throw_();
    }
    bool listenerReady = false;
    {
        CSScopedLock guard(&gListenerLock);
        for (uint32_t i = 0; i < count; i++) {
            if (tags[i] == &gListenerTag) {
                listenerReady = true;
                // Swapping the last tag into this slot leaves collectReady only connection tags.
                tags[i] = tags[--count];
                break;
            }
        }
        collectReady(tags, count);
        expireIdle(nowMicroseconds());
        // Accepts only while the port is watched (below the maximum) and the holder is not
        // quitting.
        listenerReady = listenerReady && gListenerWatched && !handler->mustQuit();
    }
    CSRef<MSConnection> connection;
    if (listenerReady) {
        CSRef<CSSocket> socket(CSSocket::newSocket());
        /* Only the holder accepts; a failed accept gives up the turn in try_openSocket. */
        if (try_openSocket(socket.get()))
            connection.reset(MSConnection::newConnection(socket.detach()));
    }
    CSScopedLock guard(&gListenerLock);
    // The turn is released here. A holder that accepted nothing serves the oldest ready connection
    // instead.
    gHolder = nullptr;
    if (connection) {
        gConnectionCount++;
        updateListener();
    } else if (!handler->mustQuit()) {
        connection.reset(takeReady());
    }
    *lonely = handOut();
    return connection.detach();
}

void MSNetwork::collectReady(void **tags, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        MSConnection *connection = static_cast<MSConnection *>(tags[i]);
        /* Armed but not listed yet: its handler, still in parkConnection, queues it. */
        if (!connection->idle) {
            connection->reported = true;
            continue;
        }
        connection->idle = false;
        /* The idle list's reference passes to the ready queue. */
        connection->retain();
        gIdle.remove(connection);
        gReady.addFront(connection);
    }
}

void MSNetwork::expireIdle(int64_t now) {
    enter_();
    for (;;) {
        MSConnection *oldest = static_cast<MSConnection *>(gIdle.getBack());
        // The oldest idle connection is at the back. A deadline of 0 means no time-out, and the
        // loop ends at the first connection not yet due.
        if (!oldest || oldest->deadline == 0 || oldest->deadline > now)
            return;
        /* Out of the set first: a report still pending for it must not reach a later holder. */
        try_(a) {
            gSocketSet->remove(oldest->getSocket());
        }
        catch_(a) {
            CSException::logException();
        }
        // Cleared so that parkConnection registers the socket again instead of re-arming it.
        oldest->registered = false;
        oldest->expired = true;
        oldest->idle = false;
        oldest->retain();
        gIdle.remove(oldest);
        gReady.addFront(oldest);
    }
}

MSConnection *MSNetwork::takeReady() {
    // Connections are added at the front and taken from the back, so the oldest ready one is
    // served first. The retain gives the caller a reference that outlives the removal.
    MSConnection *oldest = static_cast<MSConnection *>(gReady.getBack());
    if (!oldest)
        return nullptr;
    oldest->retain();
    gReady.remove(oldest);
    return oldest;
}

int32_t MSNetwork::holderWaitTime(int64_t now) {
    MSConnection *oldest = static_cast<MSConnection *>(gIdle.getBack());
    if (!oldest || oldest->deadline == 0)
        return (int32_t)TURN_WAIT;
    // Rounds microseconds up to whole milliseconds: 1500 µs gives 2 ms, -500 µs gives 0, and -2000
    // µs gives -1, which becomes 0.
    int64_t remaining = (oldest->deadline - now + 999) / 1000;
    if (remaining < 0)
        return 0;
    return remaining < (int64_t)TURN_WAIT ? (int32_t)remaining : (int32_t)TURN_WAIT;
}

void MSNetwork::promote() {
    // Only one wake-up is in flight at a time. While a holder exists and no work is ready, a woken
    // handler would only wait again, so none is woken.
    if (gWakePending || gWaitingCount == 0)
        return;
    if (gHolder && !gReady.getBack())
        return;
    gWakePending = true;
    gListenerLock.wakeupOne();
}

void MSNetwork::updateListener() {
    enter_();
    // With a maximum of 10, the port is watched at 9 connections and unwatched at 10;
    // endConnection back to 9 watches it again.
    bool watch = gMaxHandlers > 0 && gConnectionCount < gMaxHandlers;
    if (!gListener || watch == gListenerWatched)
        return;
    gSocketSet->enableListener(gListener, &gListenerTag, watch);
    gListenerWatched = watch;
}

bool MSNetwork::nobodyListens() {
    return gWaitingCount == 0 && gHolder == nullptr;
}

bool MSNetwork::handOut() {
    promote();
    return nobodyListens();
}

bool MSNetwork::try_openSocket(CSSocket *socket) {
    enter_();
    CSRef<CSSocket> listener;
    {
        // The listener is retained under the lock and used outside it, so shutDown can close and
        // release gListener meanwhile without freeing the socket in use.
        CSScopedLock guard(&gListenerLock);
        if (gListener) {
            gListener->retain();
            listener.reset(gListener);
        }
    }
    if (!listener)
        return false;
    bool accepted = false;
    try_(a) {
        accepted = socket->tryOpen(listener.get());
    }
    catch_(a) {
        /* The accept of a stopping handler ends because the port was closed: that is no news. */
        CSThread *self = CSThread::getSelf();
        if (!self || !self->mustQuit())
            logIfVerbose();
        unlockListenerSocket();
        throw_();
    }
    return accepted;
}

void MSNetwork::parkConnection(MSConnection *connection) {
    enter_();
    CSRef<MSConnection> owned(connection);
    uint32_t timeout = SystemParameters::getConnectionTimeout();
    // The timeout is in milliseconds and the deadline in microseconds: 30 ms gives now plus 30000
    // µs, and a timeout of 0 gives a deadline of 0.
    connection->deadline = timeout ? nowMicroseconds() + (int64_t)timeout * 1000 : 0;
    /*
     * Armed outside the listener lock, so that parking does not hold up the
     * handlers taking work. From here on the connection must be listed, never
     * closed: a holder may already have collected its report and looks it up
     * under the lock.
     */
    try_(a) {
        if (connection->registered) {
            gSocketSet->rearm(connection->getSocket(), connection);
        } else {
            gSocketSet->add(connection->getSocket(), connection);
            connection->registered = true;
        }
    }
    catch_(a) {
        logIfVerbose();
        // Dropping the reference closes the socket, and endConnection then removes the connection
        // from the count.
        owned.reset();
        endConnection();
        return;
    }
    CSScopedLock guard(&gListenerLock);
    // The holder already collected this connection's report, so it goes straight to the ready
    // queue.
    if (connection->reported) {
        connection->reported = false;
        gReady.addFront(owned.detach());
        promote();
    } else {
        connection->idle = true;
        gIdle.addFront(owned.detach());
    }
}

void MSNetwork::endConnection() {
    CSScopedLock guard(&gListenerLock);
    // Kept from wrapping below 0. The updateListener call may start watching the port again.
    if (gConnectionCount > 0)
        gConnectionCount--;
    try_(a) {
        updateListener();
    }
    catch_(a) {
        CSException::logException();
    }
}

void MSNetwork::closeIdleConnections() {
    enter_();
    for (;;) {
        CSRef<MSConnection> connection;
        {
            CSScopedLock guard(&gListenerLock);
            // Drains the ready queue first, then the idle list. Each connection is taken under the
            // lock but released outside it.
            CSLinkedList *list = gReady.getBack() ? &gReady : &gIdle;
            MSConnection *oldest = static_cast<MSConnection *>(list->getBack());
            if (!oldest)
                return;
            oldest->idle = false;
            oldest->retain();
            list->remove(oldest);
            connection.reset(oldest);
        }
        /* Releasing the connection closes its socket. */
        connection.reset();
        endConnection();
    }
}

void MSNetwork::startConnectionHandler() {
    enter_();
    if (gShuttingDown)
        return;
    CSRef<MSConnectionHandler> handler;
    uint32_t serial;
    {
        CSScopedLock guard(&gHandlers);
        // gShuttingDown is checked again under the lock. The counted flag set here is what lets
        // decrementHandlerCount subtract this handler exactly once.
        if (gShuttingDown || gMaxHandlers == 0 || gHandlerCount >= gMaxHandlers)
            return;
        handler.reset(MSConnectionHandler::newHandler(&gHandlers));
        serial = ++gHandlerSerial;
        gHandlerCount++;
        handler->counted = true;
    }
    char name[HANDLER_NAME_SIZE];
    // The serial only grows, so no handler name is ever reused.
    snprintf(name, sizeof(name), "NetworkHandler%u", serial);
    handler->setName(name);
    handler->start();
}

void MSNetwork::connectionHandlerDied(MSConnectionHandler *handler) {
    enter_();
    decrementHandlerCount(handler);
    bool lonely;
    {
        CSScopedLock guard(&gListenerLock);
        lonely = nobodyListens();
        /* A stopping server waits for the handler count to reach 0. */
        gListenerLock.wakeup();
    }
    if (lonely)
        startConnectionHandler();
}

void MSNetwork::decrementHandlerCount(MSConnectionHandler *handler) {
    // The unlocked check skips handlers never counted. The exchange under the lock makes a second
    // call subtract nothing.
    if (!handler->counted.load())
        return;
    CSScopedLock guard(&gHandlers);
    if (handler->counted.exchange(false) && gHandlerCount > 0)
        gHandlerCount--;
}

bool MSNetwork::killListener() {
    enter_();
    CSRef<MSConnectionHandler> victim;
    {
        CSScopedLock listenerGuard(&gListenerLock);
        CSScopedLock listGuard(&gHandlers);
        // A handler is retired only while there are more than gIdleLimit of them. It must be
        // waiting for the turn, with its last accept more than RETIRE_AFTER seconds ago: now 1000
        // and last 950 qualifies.
        if (gHandlers.getSize() > gIdleLimit) {
            int64_t now = CSSys::sys_time();
            for (CSObject *member = gHandlers.getFront(); member; member = member->getPrevLink()) {
                MSConnectionHandler *handler = handlerOf(member);
                int64_t last = handler->lastAcceptTime;
                if (handler->waitingForTurn && now > last && now - last > RETIRE_AFTER) {
                    handler->retain();
                    victim.reset(handler);
                    break;
                }
            }
        }
        if (victim) {
            // Waking both the thread and the listener condition makes the victim leave its wait
            // for the turn.
            victim->setMustQuit();
            victim->wakeUp();
            gListenerLock.wakeup();
        }
    }
    if (!victim)
        return false;
    // Joined outside both locks, since the ending handler takes them itself; victim's reference
    // keeps it alive until then.
    victim->join();
    return true;
}

void MSNetwork::try_release(CSObject *object) {
    enter_();
    try_(a) {
        object->release();
    }
    catch_(a) {
        CSException::logException();
    }
}

void MSNetwork::loadMimeFileExtensionMapping(const char *fileName) {
    enter_();
    MimeFileExtensions::loadFile(gMimeTable, fileName);
}

CSString *MSNetwork::getMimeType(const char *extension) {
    return MimeFileExtensions::lookup(gMimeTable, extension);
}

uint32_t MSNetwork::getHandlerCount() {
    CSScopedLock guard(&gHandlers);
    return gHandlerCount;
}

uint32_t MSNetwork::getWaitingCount() {
    CSScopedLock guard(&gListenerLock);
    return gWaitingCount;
}

uint32_t MSNetwork::getConnectionCount() {
    CSScopedLock guard(&gListenerLock);
    return gConnectionCount;
}

bool MSSystemThread::doWork() {
    enter_();
    int64_t now = CSSys::sys_time();
    int64_t elapsed = now - MSNetwork::gLastIdleCheck;
    // The thread runs every WORK_PERIOD milliseconds, but checks for retirement at most once per
    // RETIRE_CHECK_INTERVAL seconds.
    if (elapsed < 0 || elapsed < MSNetwork::RETIRE_CHECK_INTERVAL)
        return true;
    MSNetwork::gLastIdleCheck = now;
    // Retires handlers one at a time until none qualifies or this thread must stop.
    while (!mustQuit() && MSNetwork::killListener()) {
    }
    return true;
}
