/*
 * Moves a socket and its streams in and out of a connection: take() empties it into a handler's
 * fields, hold() stores them back while idle, and the destructor releases what remains.
 */
#include "Connection_merq.h"

#include "CSException.h"
#include "CSHTTPStream.h"
#include "CSSocket.h"

#include <cerrno>
#include <new>
#include <utility>

MSConnection *MSConnection::newConnection(CSSocket *socket) {
    enter_();
    // The guard releases the socket if the allocation below throws; detach() passes the reference
    // on only once the connection exists.
    CSRef<CSSocket> owned(socket);
    MSConnection *connection = new (std::nothrow) MSConnection();
    if (!connection)
        CSException::throwOSError(CS_CONTEXT, ENOMEM);
    connection->mySocket = owned.detach();
    return connection;
}

MSConnection::~MSConnection() {
    if (myOutput)
        myOutput->release();
    if (myInput)
        myInput->release();
    if (mySocket)
        mySocket->release();
}

// The emptied fields keep the destructor from releasing references the caller now owns.
void MSConnection::take(CSSocket **socket, CSHTTPInputStream **input, CSHTTPOutputStream **output) {
    *socket = std::exchange(mySocket, nullptr);
    *input = std::exchange(myInput, nullptr);
    *output = std::exchange(myOutput, nullptr);
}

void MSConnection::hold(CSSocket *socket, CSHTTPInputStream *input, CSHTTPOutputStream *output) {
    mySocket = socket;
    myInput = input;
    myOutput = output;
}
