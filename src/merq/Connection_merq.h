/*
 * A client connection while no handler serves it: its socket and, once a
 * handler has served a request on it, that handler's streams, so that the
 * bytes already read ahead travel with the connection. MSNetwork keeps idle
 * connections in its socket set and hands one to a handler when its next
 * request arrives or its wait for it runs out.
 *
 * The connection owns one reference to each of its parts; take() hands them
 * to the caller. The object itself is shared the usual way (CSRef).
 *
 * Thread-safety: a connection is used by one thread at a time; while idle it
 * belongs to MSNetwork, whose listener lock guards its list links and its
 * idle, reported and expired fields. The handler that parks it writes the
 * deadline before it takes that lock to list the connection.
 */
#pragma once

#include "CSObject.h"

#include <cstdint>

class CSHTTPInputStream;
class CSHTTPOutputStream;
class CSSocket;

class MSConnection : public CSRefObject {
public:
    /* A connection made of a new socket (takes its reference); no streams yet. */
    static MSConnection *newConnection(CSSocket *socket);
    ~MSConnection() override;

    /* Takes the references to the parts back; *input and *output are null before the first request. */
    void take(CSSocket **socket, CSHTTPInputStream **input, CSHTTPOutputStream **output);
    /* Keeps the parts (takes the references) while the connection is idle. */
    void hold(CSSocket *socket, CSHTTPInputStream *input, CSHTTPOutputStream *output);
    CSSocket *getSocket() const { return mySocket; }

    CSObject *getNextLink() override { return myNext; }
    CSObject *getPrevLink() override { return myPrev; }
    void setNextLink(CSObject *link) override { myNext = link; }
    void setPrevLink(CSObject *link) override { myPrev = link; }

    /* Monotonic microseconds at which the wait for the next request runs out; 0 = never. */
    int64_t deadline = 0;
    /* The wait ran out: the handler answers with the receive time-out error. */
    bool expired = false;
    /* Registered in the network's socket set (written by whoever has the connection). */
    bool registered = false;
    /* In the network's idle list; reported (input arrived) before it got there. */
    bool idle = false;
    bool reported = false;

private:
    MSConnection() = default;

    CSSocket *mySocket = nullptr;
    CSHTTPInputStream *myInput = nullptr;
    CSHTTPOutputStream *myOutput = nullptr;
    CSObject *myNext = nullptr;
    CSObject *myPrev = nullptr;
};
