#include "MCSpaceURL.h"

#include "CSException.h"
#include "CSSocket.h"
#include "MCErrors.h"
#include "MCText.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

bool isHexText(const char *text, size_t length) {
    for (size_t i = 0; i < length; i++) {
        if (!isxdigit((unsigned char)text[i]))
            return false;
    }
    return true;
}

/* A host name or IPv4 address: no blanks, separators or URL marks. */
bool isHostName(const char *text, size_t length) {
    if (length == 0 || length > MCSpaceURL::HOST_MAX)
        return false;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)text[i];
        if (!isalnum(c) && c != '.' && c != '-' && c != '_')
            return false;
    }
    return true;
}

} // namespace

void MCSpaceURL::parse(const char *url) {
    enter_();
    myURL = url;
    myHasScheme = myHasKey = false;
    mySpaceID = 0;
    myHost[0] = myRepository[0] = 0;
    myPort = DEFAULT_PORT;
    if (!strstr(url, "://"))
        fail("it does not start with bvp://");
    parseURL(url);
    if (!myHasScheme)
        fail("it does not start with bvp://");
    if (mySpaceID == 0)
        fail("no space number");
    if (!myHasKey)
        fail("no space key");
    if (!myHost[0])
        fail("no host");
    if (!myRepository[0])
        fail("no repository name");
    myURL = nullptr;
}

void MCSpaceURL::format(char *buffer, size_t size) const {
    char key[2 * KEY_SIZE + 1];
    cs_bin_to_hex(key, myKey, KEY_SIZE);
    snprintf(buffer, size, "%s://%u:%s@%s:%u/%s/", SCHEME, mySpaceID, key, myHost, myPort, myRepository);
}

void MCSpaceURL::setAddress(const char *host, uint32_t port) {
    snprintf(myHost, sizeof(myHost), "%s", host);
    myPort = port;
}

bool MCSpaceURL::isRepositoryName(const char *text, size_t length) {
    if (length == 0 || length > REPOSITORY_MAX)
        return false;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)text[i];
        if (!isalnum(c) && c != '_' && c != '-')
            return false;
    }
    return true;
}

bool MCSpaceURL::parseAddress(const char *text, char host[HOST_MAX + 1], uint32_t *port) {
    const char *colon = strchr(text, ':');
    size_t hostLength = colon ? (size_t)(colon - text) : strlen(text);
    if (!isHostName(text, hostLength))
        return false;
    uint64_t number = DEFAULT_PORT;
    if (colon && (!mc_parse_decimal(colon + 1, CSSocket::MAX_PORT, &number) || number == 0))
        return false;
    memcpy(host, text, hostLength);
    host[hostLength] = 0;
    *port = (uint32_t)number;
    return true;
}

void MCSpaceURL::fail(const char *what) const {
    CSException::throwExceptionf(CS_CONTEXT, MC_ERR_BAD_URL, "Bad space URL (%s): %s", what,
                                 myURL ? myURL : "");
}

void MCSpaceURL::parameter(const char *, const char *) {
    fail("a space URL has no query");
}

void MCSpaceURL::setProtocol(const char *text) {
    if (strcasecmp(text, SCHEME) != 0)
        fail("it does not start with bvp://");
    myHasScheme = true;
}

void MCSpaceURL::setUser(const char *text) {
    uint64_t id;
    if (!mc_parse_decimal(text, UINT32_MAX, &id) || id == 0)
        fail("the space number must be a decimal number from 1 to 4294967295");
    mySpaceID = (uint32_t)id;
}

void MCSpaceURL::setPassword(const char *text) {
    size_t length = strlen(text);
    if (length != 2 * KEY_SIZE || !isHexText(text, length))
        fail("the space key must be 16 hexadecimal digits");
    cs_hex_to_bin(myKey, sizeof(myKey), text, length);
    myHasKey = true;
}

void MCSpaceURL::setHost(const char *text) {
    if (!isHostName(text, strlen(text)))
        fail("bad host name");
    snprintf(myHost, sizeof(myHost), "%s", text);
}

void MCSpaceURL::setPort(const char *text) {
    uint64_t port;
    if (!mc_parse_decimal(text, CSSocket::MAX_PORT, &port) || port == 0)
        fail("the port must be a number from 1 to 65535");
    myPort = (uint32_t)port;
}

/* "/NAME/" or "/NAME": the repository; nothing may follow it. */
void MCSpaceURL::setPath(const char *text) {
    if (text[0] != '/')
        fail("no repository name");
    const char *name = text + 1;
    size_t length = strcspn(name, "/");
    if (!isRepositoryName(name, length))
        fail("the repository name must be 1 to 39 letters, digits, '_' or '-'");
    if (name[length] && strcmp(name + length, "/") != 0)
        fail("nothing may follow the repository name");
    memcpy(myRepository, name, length);
    myRepository[length] = 0;
}
