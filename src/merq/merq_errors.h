/*
 * Error codes of the server's requests and spaces. Operating-system errors are
 * positive errno values; the foundation library's are -14000..-14020 (CSException.h);
 * codec errors arrive as the codec's code plus the bases below. Constants only.
 */
#pragma once

#include <cstdint>

enum : int32_t {
    MERQ_ERR_MD5_FAILED = -2,         /* "MD5 check failed: server: %s, client: %s" */
    MERQ_ERR_BAD_BODY = -3,           /* upload body ended early or a log record is broken */
    MERQ_ERR_MD5_TIMEOUT = -6,        /* "MD5 check timeout": the reply carries md5offset/filelength */
    MERQ_ERR_NO_SUCH_SPACE = -25010,  /* "Space %d does not exist" */
    MERQ_ERR_NO_SPACE = -25011,       /* "No space specified in URL" */
    MERQ_ERR_ILLEGAL_PATH = -25012,   /* invalid or illegal path, access denied */
    MERQ_ERR_SPACE_DISABLED = -25013, /* "Space %lu has been disabled" */
    MERQ_ERR_BAD_REQUEST = -25014,    /* malformed POST command or XML command */
    MERQ_ERR_FILE_NOT_FOUND = -25015, /* "File not found: %s" */
    MERQ_ERR_REPOSITORY_FULL = -25016,
    MERQ_ERR_RECOVERY_REQUIRED = -25018, /* "Space %lu disabled, client side recovery required" */
};

/* A failed AES codec call is thrown as its code plus this base (-25101 .. -25106). */
constexpr int32_t MERQ_AES_ERROR_BASE = -25100;
/* A failed XML parse is thrown as the parser's code plus this base (-25201, -25202). */
constexpr int32_t MERQ_XML_ERROR_BASE = -25200;
