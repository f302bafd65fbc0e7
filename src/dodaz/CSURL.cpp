#include "CSURL.h"
#include "CSException.h"
#include "CSString.h"

#include <cstring>

namespace {
constexpr const char SCHEME_END[] = "://";

/* Length of the run of `text` that holds none of the bytes in `stops`. */
size_t runTo(const char *text, const char *stops) {
    return strcspn(text, stops);
}

/*
 * The "://" that ends a scheme, or null. A scheme holds no "/" or "?", so a
 * "://" inside a path or a query value (a request URI "/a?next=http://h/b")
 * does not make the text before it a scheme.
 */
char *findSchemeEnd(char *text) {
    char *schemeEnd = strstr(text, SCHEME_END);
    bool beforePathAndQuery = schemeEnd && (size_t)(schemeEnd - text) + 1 == runTo(text, "/?");
    return beforePathAndQuery ? schemeEnd : nullptr;
}
} // namespace

void CSURL::parseURL(const char *url) {
    enter_();
    CSStaticStringBuffer work;
    work.append(url);
    char *text = work.getBuffer(true);
    char *rest = text;
    if (char *schemeEnd = findSchemeEnd(text)) {
        *schemeEnd = 0;
        setProtocol(text);
        rest = const_cast<char *>(parseAuthority(schemeEnd + strlen(SCHEME_END)));
    }
    char *query = strchr(rest, '?');
    if (query)
        *query++ = 0;
    setPath(rest);
    if (query)
        parseQuery(query);
}

/*
 * Reports user, password, host and port found at the start of `authority` and
 * returns where the path begins: the first "/" after the authority, or the end.
 * The parts are cut out of a copy, so the path keeps its leading "/".
 */
const char *CSURL::parseAuthority(const char *authority) {
    enter_();
    const char *pathStart = authority + runTo(authority, "/");
    CSStaticStringBuffer work;
    work.append(authority, (uint32_t)(pathStart - authority));
    char *text = work.getBuffer(true);

    char *first = text;
    char *stop = first + runTo(first, ":@");
    char *second = nullptr;
    if (*stop == ':') {
        *stop = 0;
        second = stop + 1;
        stop = second + runTo(second, ":@");
    }
    if (*stop != '@') {
        *stop = 0;
        setHost(first);
        if (second)
            setPort(second);
        return pathStart;
    }
    *stop = 0;
    char *host = stop + 1;
    char *hostEnd = host + runTo(host, ":");
    char *port = nullptr;
    if (*hostEnd == ':') {
        *hostEnd = 0;
        port = hostEnd + 1;
    }
    setUser(first);
    if (second)
        setPassword(second);
    setHost(host);
    if (port)
        setPort(port);
    return pathStart;
}

/* Splits at "&"; an empty piece gives an empty name, nothing follows a final "&". */
void CSURL::parseQuery(char *query) {
    enter_();
    char *piece = query;
    while (*piece) {
        char *next = piece + runTo(piece, "&");
        if (*next)
            *next++ = 0;
        char *value = strchr(piece, '=');
        if (value)
            *value++ = 0;
        parameter(piece, value);
        piece = next;
    }
}
