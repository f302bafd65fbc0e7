/*
 * XML commands: small documents in the body of a POST, in the clear or
 * encrypted with the server key ("newspace" only encrypted, since its reply
 * carries the new space's key). MERQRequest reads the command document; the
 * handlers are members of MSConnectionHandler (doXMLCommand, doCreateSpace,
 * writeSpaceList) and write their reply body directly, sent with the status
 * 200 the request started with.
 *
 * MERQRequest owns its list text and releases it when it is released or
 * destroyed; the body it parses is borrowed for the length of parse().
 *
 * Thread-safety: a request is used by the handler thread that made it.
 */
#pragma once

#include "CSObject.h"
#include "CSXML.h"

#include <cstddef>
#include <cstdint>

class CSString;
class CSStringBuffer;

class MERQRequest : public CSStaticObject, public CSXMLBuffer {
public:
    /* Field sizes, terminator included (bytes). */
    static constexpr size_t COMMAND_SIZE = 20;
    static constexpr size_t TITLE_SIZE = 100;
    static constexpr size_t VERSION_SIZE = 20;

    MERQRequest() = default;
    ~MERQRequest() override;

    /* Keeps the texts of the known elements; a later occurrence replaces an earlier one. */
    bool openNode(const char *path, const char *value) override;
    bool closeNode(const char *) override { return true; }
    bool addAttribute(const char *, const char *, const char *) override { return true; }
    void finalize() override;

    /* The "GetSpaceStatistik" reply for this request's list, appended to `document`;
     * -25014 for a list of more than SPACE_LIST_ENTRIES_MAX spaces. */
    void writeSpaceList(CSStringBuffer *document);
    /* The "newspace" reply for a new space and its key text, appended to `document`. */
    static void writeSpaceURL(CSStringBuffer *document, uint32_t spaceID, const char *keyText);

    char command[COMMAND_SIZE] = "";
    char title[TITLE_SIZE] = "";
    char version[VERSION_SIZE] = ""; /* read, used by no command */
    CSString *list = nullptr;        /* owned; null when the document has no list */
};

/* Characters of one space-list token that are read. */
constexpr size_t SPACE_LIST_TOKEN_MAX = 39;
/*
 * Spaces one space-list reply reports at most (each takes about 200 bytes):
 * the reply is built in memory, and a list of a megabyte of "1," would
 * otherwise make a reply a hundred times its size.
 */
constexpr uint32_t SPACE_LIST_ENTRIES_MAX = 10000;
/* Bytes a space-list reply grows by: a long list is not copied again for every entry. */
constexpr uint32_t SPACE_LIST_BUFFER_GROWTH = 65536;
