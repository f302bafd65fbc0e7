/*
 * A space URL, "bvp://ID:KEY@HOST:PORT/NAME/": the space number, its 8-byte
 * space key (16 hexadecimal digits), the server's address and the repository
 * name. It is what the server hands out when it creates a space and all a
 * client needs to work with that space. parse() checks every part; format()
 * writes the canonical text back (key in uppercase, closing "/").
 *
 * Ownership: texts returned are owned by the object.
 * Thread-safety: an object is used by one thread at a time.
 */
#pragma once

#include "CSString.h"
#include "CSURL.h"

#include <cstdint>

class MCSpaceURL : public CSURL {
public:
    static constexpr const char *SCHEME = "bvp";    /* the URL's protocol name */
    static constexpr uint32_t KEY_SIZE = 8;         /* bytes of a space key */
    static constexpr uint32_t HOST_MAX = 99;        /* characters of a host name */
    static constexpr uint32_t REPOSITORY_MAX = 39;  /* characters of a repository name */
    static constexpr uint32_t TEXT_SIZE = 200;      /* format() text, terminator included */
    static constexpr uint32_t DEFAULT_PORT = 37655; /* the server's port when the URL names none */

    /* Reads the URL; MC_ERR_BAD_URL names the part that is wrong. */
    void parse(const char *url);
    /* The canonical URL text into `buffer` (TEXT_SIZE bytes). */
    void format(char *buffer, size_t size) const;

    uint32_t getSpaceID() const { return mySpaceID; }
    const uint8_t *getSpaceKey() const { return myKey; }
    const char *getHost() const { return myHost; }
    uint32_t getPort() const { return myPort; }
    const char *getRepository() const { return myRepository; }
    void setAddress(const char *host, uint32_t port);

    /* A repository name: 1 to REPOSITORY_MAX letters, digits, "_" and "-". */
    static bool isRepositoryName(const char *text, size_t length);
    /* "HOST" or "HOST:PORT" (port 1 to 65535) into the outputs; false when malformed. */
    static bool parseAddress(const char *text, char host[HOST_MAX + 1], uint32_t *port);

protected:
    void parameter(const char *name, const char *value) override;
    void setProtocol(const char *text) override;
    void setUser(const char *text) override;
    void setPassword(const char *text) override;
    void setHost(const char *text) override;
    void setPort(const char *text) override;
    void setPath(const char *text) override;

private:
    [[noreturn]] void fail(const char *what) const;

    const char *myURL = nullptr; /* the text being parsed, for messages */
    bool myHasScheme = false;
    bool myHasKey = false;
    uint32_t mySpaceID = 0;
    uint8_t myKey[KEY_SIZE] = {};
    char myHost[HOST_MAX + 1] = "";
    uint32_t myPort = DEFAULT_PORT;
    char myRepository[REPOSITORY_MAX + 1] = "";
};
