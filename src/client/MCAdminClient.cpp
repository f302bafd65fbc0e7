/*
 * Sends the server-wide XML commands over one MCConnection and turns each reply into myDocument or
 * a thrown error. Every command goes through command(), which encrypts the body when setPassword()
 * has set a key, posts it to myPath, and hands the reply to takeReply(); pingPlain() skips
 * command() and always reads the reply as plain text. takeReply() decides per reply whether to
 * decrypt, parses it, and throws through throwServerError() when the status is not 200 or the
 * document carries an error code. Callers read results from myDocument after each call, so each
 * command overwrites the previous reply.
 */
#include "MCAdminClient.h"

#include "CSException.h"
#include "CSHTTPStream.h"
#include "CSMD5.h"
#include "MCConnection.h"
#include "MCErrors.h"
#include "MCSpaceURL.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr int32_t STATUS_OK = 200;
constexpr const char XML_HEAD[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><brimvault>";
constexpr const char XML_TAIL[] = "</brimvault>";
constexpr const char XML_MARK[] = "<?xml"; /* how a reply in the clear begins */
constexpr const char PING_OK[] = "Ping OK";

} // namespace

MCAdminClient *MCAdminClient::newClient(const char *address, const char *repository) {
    enter_();
    char host[MCSpaceURL::HOST_MAX + 1];
    uint32_t port;
    if (!MCSpaceURL::parseAddress(address, host, &port))
        CSException::throwExceptionf(CS_CONTEXT, MC_ERR_BAD_URL, "Bad server address (HOST or HOST:PORT): %s",
                                     address);
    if (repository && !MCSpaceURL::isRepositoryName(repository, strlen(repository)))
        CSException::throwExceptionf(CS_CONTEXT, MC_ERR_BAD_URL,
                                     "Bad repository name (1 to 39 letters, digits, '_' or '-'): %s",
                                     repository);
    // If newConnection() throws below, the CSRef releases the half-built client; the destructor
    // copes with a null connection.
    CSRef<MCAdminClient> client(new (std::nothrow) MCAdminClient());
    if (!client)
        CSException::throwOSError(CS_CONTEXT, ENOMEM);
    // Without a repository myPath keeps its default "/"; a name of at most 39 characters fits the
    // 64-byte path.
    if (repository)
        snprintf(client->myPath, sizeof(client->myPath), "/%s/", repository);
    client->myConnection = MCConnection::newConnection(host, port);
    return client.detach();
}

MCAdminClient::~MCAdminClient() {
    if (myConnection)
        myConnection->release();
}

void MCAdminClient::commandKey(const char *password, uint8_t key[CSAES_KEY_SIZE]) {
    MD5Context context;
    md5Init(&context);
    md5Update(&context, password, (uint32_t)strlen(password));
    md5Final(&context);
    // Only the first CSAES_KEY_SIZE bytes of the digest become the key.
    memcpy(key, context.digest, CSAES_KEY_SIZE);
}

void MCAdminClient::setPassword(const char *password) {
    commandKey(password, myKey);
    myHasKey = true;
}

void MCAdminClient::setTimeout(uint32_t milliseconds) {
    myConnection->setTimeout(milliseconds);
}

const char *MCAdminClient::getHost() const {
    return myConnection->getHost();
}

uint32_t MCAdminClient::getPort() const {
    return myConnection->getPort();
}

void MCAdminClient::throwServerError(int32_t status, const char *reason) {
    enter_();
    // The server's own message is preferred; an empty one falls back to the HTTP reason phrase.
    const char *message = myDocument.getMessage()[0] ? myDocument.getMessage() : reason;
    // A document error code becomes the thrown code; otherwise MC_ERR_HTTP is used with the status
    // in the text.
    if (myDocument.hasErrorCode())
        CSException::throwExceptionf(CS_CONTEXT, myDocument.getErrorCode(), "HTTP %d %s, error %d: %s",
                                     status, reason, myDocument.getErrorCode(), message);
    CSException::throwExceptionf(CS_CONTEXT, MC_ERR_HTTP, "HTTP %d %s: %s", status, reason, message);
}

void MCAdminClient::command(const char *xml, uint32_t length) {
    enter_();
    CSStaticStringBuffer body;
    if (myHasKey) {
        // Reserves the worst case, then trims to the count the encoder actually wrote, so
        // Content-Length matches the bytes sent.
        body.setLength(length + CSAES_OVERHEAD);
        int32_t n = CSAESBuffer::encodeBuffer(myKey, xml, (int32_t)length, body.getBuffer(false),
                                              (int32_t)(length + CSAES_OVERHEAD));
        body.setLength((uint32_t)n);
    } else {
        body.append(xml, length);
    }
    myConnection->sendHead("POST", myPath, nullptr, body.length());
    myConnection->sendBody(body.data(), body.length());
    // The reply is decrypted exactly when the command was encrypted.
    takeReply(myHasKey);
}

void MCAdminClient::takeReply(bool encrypted) {
    enter_();
    CSHTTPInputStream *reply = myConnection->readReply();
    myConnection->readSmallBody();
    // endReply() may close the socket, but the body already read stays in the reply stream, so the
    // reads below remain valid.
    myConnection->endReply();
    int32_t status = reply->getStatus();
    const char *reason = reply->getReason() ? reply->getReason()->getCString() : "";
    const char *data = reply->getBodyData();
    uint32_t length = reply->getBodyLength();
    // A reply beginning with "<?xml" is taken as clear text even after an encrypted command, which
    // is how plain error documents are recognised.
    bool plain = length >= sizeof(XML_MARK) - 1 && memcmp(data, XML_MARK, sizeof(XML_MARK) - 1) == 0;
    // Non-200 replies and bodies shorter than CSAES_OVERHEAD cannot be an encoded buffer, so they
    // are parsed as they are.
    if (!encrypted || plain || status != STATUS_OK || length < (uint32_t)CSAES_OVERHEAD) {
        myDocument.parse(data, length);
    } else {
        CSStaticStringBuffer plainText;
        plainText.setLength(length - CSAES_OVERHEAD);
        int32_t n = CSAESBuffer::decodeBuffer(myKey, data, (int32_t)length, plainText.getBuffer(false),
                                              (int32_t)(length - CSAES_OVERHEAD));
        myDocument.parse(plainText.data(), (uint32_t)n);
    }
    // Runs after parsing in both branches, so an error code inside a 200 reply also throws.
    if (status != STATUS_OK || myDocument.hasErrorCode())
        throwServerError(status, reason);
}

CSString *MCAdminClient::createSpace(const char *title) {
    enter_();
    if (!myHasKey)
        CSException::throwException(CS_CONTEXT, MC_ERR_BAD_ARGUMENT,
                                    "Creating a space needs the server password (it is sent encrypted)");
    // The title goes into the XML unescaped, so '<' is refused to keep it from opening a tag.
    if (strlen(title) > TITLE_MAX || strchr(title, '<'))
        CSException::throwExceptionf(CS_CONTEXT, MC_ERR_BAD_ARGUMENT,
                                     "A space title has at most %u characters and no '<': %s", TITLE_MAX,
                                     title);
    CSStaticStringBuffer xml;
    xml.appendf("%s<command>newspace</command><space><title>%s</title></space>%s", XML_HEAD, title, XML_TAIL);
    command(xml.data(), xml.length());
    const char *url = myDocument.getSpaceURL();
    if (!url[0])
        CSException::throwException(CS_CONTEXT, MC_ERR_BAD_REPLY, "The server's reply names no space URL");
    return CSString::newString(url);
}

const MCReplyDocument &MCAdminClient::getSpaceStatistics(const uint32_t *spaceIDs, uint32_t count) {
    enter_();
    CSStaticStringBuffer xml;
    xml.appendf("%s<command>GetSpaceStatistik</command><space><list>", XML_HEAD);
    // IDs are comma-separated: {3, 7} gives "<list>3,7</list>"; a count of 0 sends an empty list.
    for (uint32_t i = 0; i < count; i++)
        xml.appendf("%s%u", i ? "," : "", spaceIDs[i]);
    xml.appendf("</list></space>%s", XML_TAIL);
    command(xml.data(), xml.length());
    return myDocument;
}

void MCAdminClient::ping() {
    enter_();
    CSStaticStringBuffer xml;
    xml.appendf("%s<command>ping</command>%s", XML_HEAD, XML_TAIL);
    command(xml.data(), xml.length());
    if (strcmp(myDocument.getMessage(), PING_OK) != 0)
        CSException::throwExceptionf(CS_CONTEXT, MC_ERR_BAD_REPLY, "Unexpected ping reply: %s",
                                     myDocument.getMessage());
}

void MCAdminClient::pingPlain() {
    enter_();
    myConnection->sendHead("GET", "/ping.xml", nullptr, 0);
    // Passing false parses the reply as is even when a password has been set.
    takeReply(false);
    if (strcmp(myDocument.getMessage(), PING_OK) != 0)
        CSException::throwExceptionf(CS_CONTEXT, MC_ERR_BAD_REPLY, "Unexpected ping reply: %s",
                                     myDocument.getMessage());
}
