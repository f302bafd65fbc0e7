/*
 * Error codes of the client library. A failure reported by the server is
 * thrown with the server's own error code (see merq_errors.h for the server's
 * list); these codes are the client's own findings. Constants only.
 */
#pragma once

#include <cstdint>

enum : int32_t {
    MC_ERR_BAD_URL = -26001,        /* a space URL or server address that cannot be used */
    MC_ERR_BAD_REPLY = -26002,      /* a reply the protocol does not allow */
    MC_ERR_HTTP = -26003,           /* an HTTP failure status without an error code */
    MC_ERR_BAD_NAME = -26004,       /* a remote file name the request line cannot carry */
    MC_ERR_VERIFY = -26005,         /* the server's copy still differs after a whole re-send */
    MC_ERR_REMOTE_CHANGED = -26006, /* the remote file changed its length during a download */
    MC_ERR_BAD_ARGUMENT = -26007,   /* a value the protocol cannot carry (title, payload ...) */
    MC_ERR_STALLED = -26008,        /* the server's MD5 check stopped making progress */
};

/* Server error codes the client reacts to (part of the protocol, not of the client). */
enum : int32_t {
    MC_SERVER_MD5_FAILED = -2,  /* the file's MD5 digest differs from the client's; the check starts over */
    MC_SERVER_MD5_TIMEOUT = -6, /* the MD5 check ran out of time; the reply tells how far it got */
};
