/*
 * The server-wide commands: XML documents sent in the body of a POST,
 * encrypted with the system's buffer format under the 16 bytes of the MD5
 * digest of the server password. "newspace" creates a space and answers its
 * space URL (it is refused unless encrypted); "GetSpaceStatistik" reports the
 * state of listed spaces and the repository's use; "ping" answers "Ping OK".
 * Without a password the statistics and ping commands go in the clear. An
 * encrypted command gets an encrypted reply; an error comes back as a plain
 * error document.
 *
 * Ownership: newClient() returns one reference the caller owns; createSpace()
 * returns a new string the caller owns; the reply document is owned by the
 * client.
 * Thread-safety: a client is used by one thread at a time.
 */
#pragma once

#include "CSAES.h"
#include "CSObject.h"
#include "MCReplyDocument.h"

#include <cstdint>

class CSString;
class CSStringBuffer;
class MCConnection;

class MCAdminClient : public CSObject {
public:
    static constexpr uint32_t TITLE_MAX = 99; /* characters of a space title the server keeps */

    /* The server at HOST or HOST:PORT; `repository` (may be null) names the request path "/NAME/". */
    static MCAdminClient *newClient(const char *address, const char *repository);
    ~MCAdminClient() override;

    /* Commands are encrypted from now on, under the MD5 digest of `password`. */
    void setPassword(const char *password);
    void setTimeout(uint32_t milliseconds);

    /* A new space; the space URL as the server wrote it. Needs the password. */
    CSString *createSpace(const char *title);
    /* The statistics of the listed spaces (see MCReplyDocument::getSpaces()). */
    const MCReplyDocument &getSpaceStatistics(const uint32_t *spaceIDs, uint32_t count);
    /* The "ping" command; throws when the server does not answer "Ping OK". */
    void ping();
    /* GET /ping.xml, which needs no password. */
    void pingPlain();

    const char *getHost() const;
    uint32_t getPort() const;

    /* The 16-byte command key of a password: its MD5 digest. */
    static void commandKey(const char *password, uint8_t key[CSAES_KEY_SIZE]);

private:
    MCAdminClient() = default;
    /* Sends one XML command and leaves its reply in myDocument. */
    void command(const char *xml, uint32_t length);
    /* Reads the reply into myDocument (decrypting it when the command was encrypted); throws failures. */
    void takeReply(bool encrypted);
    [[noreturn]] void throwServerError(int32_t status, const char *reason);

    MCConnection *myConnection = nullptr;
    char myPath[64] = "/";
    bool myHasKey = false;
    uint8_t myKey[CSAES_KEY_SIZE] = {};
    MCReplyDocument myDocument;
};
