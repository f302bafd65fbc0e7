/*
 * GET: the liveness probe "ping.xml" outside the repository prefix, and the
 * download of a file of a space, whole or from "Seek-Pos" up to
 * "Maximum-Length" bytes, with the file's length in "P1Length". The body goes
 * from the file straight to the connection's socket where the system can do
 * that, and through a transfer buffer otherwise.
 */
#include "ConnectionHandler_merq.h"

#include "Network_merq.h"
#include "config_merq.h"
#include "merq_errors.h"

#include "CSException.h"
#include "CSFile.h"
#include "CSHTTPStream.h"
#include "CSPath.h"
#include "CSSocket.h"
#include "CSString.h"

#include <cinttypes>
#include <cstdio>
#include <strings.h>

namespace {

constexpr size_t LENGTH_TEXT_SIZE = 30; /* a 64-bit decimal, terminator included (bytes) */

} // namespace

void MSConnectionHandler::handleGet() {
    enter_();
    CSException::current().setErrorCode(0);
    prepareReply(true);
    if (!parseRequestURI()) {
        if (strcasecmp(myPath->getCString(), "ping.xml") != 0)
            CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_ILLEGAL_PATH, "Invalid URL: %s",
                                         myPath->getCString());
        writeReply(false, 200, "Ping OK");
        return;
    }
    verifySpace();

    CSRef<CSPath> path(newRequestPath());
    bool isDirectory = false;
    if (!path->exists(&isDirectory) || isDirectory)
        CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_FILE_NOT_FOUND, "File not found: %s",
                                     myPath->getCString());
    CSRef<CSFile> file(path->openFile(CSFile::READONLY));
    file->lock();
    uint64_t length = file->getEOF();

    char lengthText[LENGTH_TEXT_SIZE];
    snprintf(lengthText, sizeof(lengthText), "%" PRIu64, length);
    myOutput->addHeader("P1Length", lengthText);
    uint64_t offset = leadingDecimal(myInput->getHeaderText("Seek-Pos"), 0);
    uint64_t limit = leadingDecimal(myInput->getHeaderText("Maximum-Length"), length);
    if (offset > length)
        offset = length;
    uint64_t count = length - offset;
    if (count > limit)
        count = limit;
    myOutput->addHeader("Pragma", "no-cache");
    if (CSString *type = MSNetwork::getMimeType(cs_find_extension(myPath->getCString()))) {
        myOutput->removeHeader("Content-Type");
        myOutput->addHeader("Content-Type", type->getCString());
    }

    myOutput->setContentLength(count);
    myReplyPending = false;
    myOutput->writeHead(SystemParameters::isTrace());
    /* The file shrank while it was sent: the client holds fewer bytes than announced. */
    if (sendBody(file.get(), offset, count) < count)
        endConnection();
}

uint64_t MSConnectionHandler::sendBody(CSFile *file, uint64_t offset, uint64_t count) {
    enter_();
    /* The body bypasses the buffered stream, so the head must be on its way first. */
    myOutput->flush();
    uint64_t sent = 0;
    if (getSocket()->sendFile(file, offset, count, &sent))
        return sent;
    CSStaticStringBuffer buffer;
    buffer.setLength(TRANSFER_SIZE);
    char *data = buffer.getBuffer(false);
    while (sent < count) {
        uint64_t left = count - sent;
        uint32_t piece = left < TRANSFER_SIZE ? (uint32_t)left : TRANSFER_SIZE;
        uint32_t got = file->read(data, offset + sent, piece, 0);
        if (got == 0)
            break;
        myOutput->write(data, got);
        sent += got;
    }
    myOutput->flush();
    return sent;
}
