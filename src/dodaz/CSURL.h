/*
 * Lexical splitting of a URL or request URI. parseURL() hands each part it
 * finds to a subclass through the virtual callbacks, in the order protocol,
 * user, password, host, port (each only when present), then the path exactly
 * once, then one parameter() per query parameter from left to right. Nothing
 * is decoded: percent escapes and "+" pass unchanged, and no fragment mark is
 * recognised. A "://" ends a scheme only when no "/" or "?" comes before it.
 *
 * Every text given to a callback is a terminated view into a working copy that
 * lives only for the call to parseURL(); a subclass that keeps a part copies it.
 * CSURL stores nothing and owns nothing.
 *
 * Thread-safety: parseURL() uses only its own working copy; an object is used
 * by one thread at a time.
 */
#pragma once

#include "CSObject.h"

class CSURL : public CSObject {
public:
    void parseURL(const char *url);

protected:
    /* One query parameter; `value` is null when the piece has no "=". */
    virtual void parameter(const char *name, const char *value) = 0;
    virtual void setProtocol(const char *text) = 0;
    virtual void setUser(const char *text) = 0;
    virtual void setPassword(const char *text) = 0;
    /* An empty authority ("bvp:///x") still gives an empty host. */
    virtual void setHost(const char *text) = 0;
    /* The port as written; it is not converted. */
    virtual void setPort(const char *text) = 0;
    /* Starts with "/" when the URL has a path; never includes the query. */
    virtual void setPath(const char *text) = 0;

private:
    const char *parseAuthority(const char *authority);
    void parseQuery(char *query);
};
