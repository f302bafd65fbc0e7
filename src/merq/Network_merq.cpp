#include "Network_merq.h"

#include "ConnectionHandler_merq.h"
#include "Mime_merq.h"
#include "config_merq.h"

#include "CSException.h"
#include "CSLog.h"
#include "CSSocket.h"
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

MSConnectionHandler *handlerOf(CSObject *member) {
    return static_cast<MSConnectionHandler *>(static_cast<CSThread *>(member));
}

} // namespace

void MSNetwork::startUp(uint32_t maxHandlers, const char *mimeTypesFile, int32_t port, uint32_t maxIdle) {
    enter_();
    {
        CSScopedLock guard(&gListenerLock);
        gListener = nullptr;
        gHolder = nullptr;
        gWaitingCount = 0;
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
    gIdleLimit = maxHandlers == 0 ? maxIdle : (maxIdle < maxHandlers ? maxIdle : maxHandlers);
    gMaxHandlers = maxHandlers;
    CSSocket::initSockets();
    cs_logf(CSLOG_NOTE, "Brimvault Personal Server listening on port %d\n", (int)port);

    CSRef<CSSocket> listener(CSSocket::newSocket());
    listener->publish(nullptr, port);
    {
        CSScopedLock guard(&gListenerLock);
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
    /* Idle connections end now; requests in progress can still send their replies. */
    interruptConnections(false);
    bool published = false;
    {
        CSScopedLock guard(&gListenerLock);
        if (gHolder)
            gHolder->setMustQuit();
        if (gListener) {
            published = true;
            /* Closing ends the holder's accept; the holder keeps its own reference until then. */
            gListener->close();
            try_release(gListener);
            gListener = nullptr;
        }
        /* Handlers waiting for the turn see their must-quit flag now instead of after their slice. */
        gListenerLock.wakeup();
    }
    waitForHandlers(STOP_GRACE);
    /* A client that neither sends nor reads keeps no handler beyond the grace. */
    interruptConnections(true);
    try_(b) {
        gHandlers.stopAllThreads();
    }
    catch_(b) {
        CSException::logException();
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
    steady_clock::time_point deadline = steady_clock::now() + std::chrono::milliseconds(milliseconds);
    CSScopedLock guard(&gListenerLock);
    while (getHandlerCount() > 0) {
        int64_t remaining = duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
        if (remaining <= 0)
            break;
        gListenerLock.wait((uint64_t)remaining);
    }
}

CSSocket *MSNetwork::openConnection(MSConnectionHandler *handler) {
    enter_();
    CSRef<CSSocket> socket(CSSocket::newSocket());
    if (!lockListenerSocket(handler))
        return nullptr;
    if (!try_openSocket(socket.get())) {
        unlockListenerSocket();
        return nullptr;
    }
    handler->lastAcceptTime = CSSys::sys_time();
    if (unlockListenerSocket()) {
        /* The accepted connection is served even when no further handler can be started. */
        try_(a) {
            startConnectionHandler();
        }
        catch_(a) {
            CSException::logException();
        }
    }
    return socket.detach();
}

bool MSNetwork::lockListenerSocket(MSConnectionHandler *handler) {
    enter_();
    if (handler->mustQuit())
        return false;
    CSScopedLock guard(&gListenerLock);
    if (!gListener)
        return false;
    if (gHolder) {
        gWaitingCount++;
        handler->waitingForTurn = true;
        while (!handler->mustQuit() && gHolder) {
            try_(a) {
                gListenerLock.wait(TURN_WAIT);
            }
            catch_(a) {
                logIfVerbose();
            }
        }
        gWaitingCount--;
        handler->waitingForTurn = false;
    }
    if (handler->mustQuit() || !gListener)
        return false;
    gHolder = handler;
    return true;
}

bool MSNetwork::unlockListenerSocket() {
    CSScopedLock guard(&gListenerLock);
    gHolder = nullptr;
    gListenerLock.wakeup();
    return gWaitingCount == 0;
}

bool MSNetwork::try_openSocket(CSSocket *socket) {
    enter_();
    CSRef<CSSocket> listener;
    {
        CSScopedLock guard(&gListenerLock);
        if (gListener) {
            gListener->retain();
            listener.reset(gListener);
        }
    }
    if (!listener)
        return false;
    try_(a) {
        socket->open(listener.get());
    }
    catch_(a) {
        /* The accept of a stopping handler ends because the port was closed: that is no news. */
        CSThread *self = CSThread::getSelf();
        if (!self || !self->mustQuit())
            logIfVerbose();
        unlockListenerSocket();
        throw_();
    }
    return true;
}

void MSNetwork::startConnectionHandler() {
    enter_();
    if (gShuttingDown)
        return;
    CSRef<MSConnectionHandler> handler;
    uint32_t serial;
    {
        CSScopedLock guard(&gHandlers);
        if (gShuttingDown || gMaxHandlers == 0 || gHandlerCount >= gMaxHandlers)
            return;
        handler.reset(MSConnectionHandler::newHandler(&gHandlers));
        serial = ++gHandlerSerial;
        gHandlerCount++;
        handler->counted = true;
    }
    char name[HANDLER_NAME_SIZE];
    snprintf(name, sizeof(name), "NetworkHandler%u", serial);
    handler->setName(name);
    handler->start();
}

void MSNetwork::connectionHandlerDied(MSConnectionHandler *handler) {
    enter_();
    decrementHandlerCount(handler);
    bool listening;
    {
        CSScopedLock guard(&gListenerLock);
        listening = gWaitingCount > 0 || gHolder != nullptr;
        /* A stopping server waits for the handler count to reach 0. */
        gListenerLock.wakeup();
    }
    if (!listening)
        startConnectionHandler();
}

void MSNetwork::decrementHandlerCount(MSConnectionHandler *handler) {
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
            victim->setMustQuit();
            victim->wakeUp();
            gListenerLock.wakeup();
        }
    }
    if (!victim)
        return false;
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

bool MSSystemThread::doWork() {
    enter_();
    int64_t now = CSSys::sys_time();
    int64_t elapsed = now - MSNetwork::gLastIdleCheck;
    if (elapsed < 0 || elapsed < MSNetwork::RETIRE_CHECK_INTERVAL)
        return true;
    MSNetwork::gLastIdleCheck = now;
    while (!mustQuit() && MSNetwork::killListener()) {
    }
    return true;
}
