/*
 * Handles XML commands posted in a request body. doXMLCommand parses the body into an MERQRequest,
 * whose openNode keeps the texts of the command, title, version and space-list elements, and then
 * dispatches on the command text. "newspace" creates a space and replies with its URL, "ping"
 * writes a plain reply, and "GetSpaceStatistik" replies with one entry for each nonzero id in the
 * comma-separated list. The newspace and statistics replies are built in a string buffer and
 * handed to the output as its body.
 */
#include "XMLCommands_merq.h"
#include "ConnectionHandler_merq.h"
#include "Space_merq.h"
#include "config_merq.h"
#include "merq_errors.h"

#include "CSException.h"
#include "CSHTTPStream.h"
#include "CSString.h"

#include <cinttypes>
#include <cstring>

namespace {

// The status that the ping reply is written with.
constexpr int32_t STATUS_OK = 200;
const char REPLY_DECLARATION[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

/* Copies `value` cut to fit `size` bytes, never inside a UTF-8 sequence. */
void copyField(char *field, size_t size, const char *value) {
    // Example: size 3 and value "aé" (the bytes 'a', 0xC3, 0xA9); length 3 is cut to 2, value[2]
    // is a continuation byte so it steps back to 1, and only "a" is copied.
    size_t length = strlen(value);
    if (length >= size) {
        length = size - 1;
        // Moves the cut back while the byte at the cut point has the form 10xxxxxx, so the copy
        // ends just before the lead byte of a multi-byte character and never splits it.
        while (length > 0 && ((unsigned char)value[length] & 0xC0) == 0x80)
            length--;
    }
    // Copies at most size - 1 bytes, so the terminator written next always fits.
    memcpy(field, value, length);
    field[length] = 0;
}

/*
 * The next comma-separated token at *position (at most SPACE_LIST_TOKEN_MAX
 * characters); *position moves past it and past one comma that ends it.
 */
void nextToken(const char *text, size_t length, size_t *position, char (&token)[SPACE_LIST_TOKEN_MAX + 1]) {
    size_t count = 0;
    // A run longer than SPACE_LIST_TOKEN_MAX is split: the loop stops in mid-run, no comma is
    // skipped, and the next call returns the rest. A run of 45 digits gives a 39-character token
    // and then a 6-character one.
    while (count < SPACE_LIST_TOKEN_MAX && *position < length && text[*position] != ',')
        token[count++] = text[(*position)++];
    token[count] = 0;
    // Only one comma is consumed, so ",," leaves the next call an empty token.
    if (*position < length && text[*position] == ',')
        (*position)++;
}

// Writes one <space> element. The traffic, disc and upper traffic fields are fixed at -1, and the
// disk fields report repository-wide values, so every entry in a reply carries the same ddiscl and
// ddiscu.
void appendSpaceEntry(CSStringBuffer *document, uint32_t spaceID) {
    enter_();
    CSRef<BVSpace> space(SpaceDatabase::get(spaceID));
    // When SpaceDatabase::get returns no space, the entry is still written, with the deleted flag
    // as its status.
    uint32_t flags = space ? space->flags.load() : BVSpace::FLAG_DELETED;
    document->appendf("<space><sid>%" PRIu32 "</sid><sstat>%" PRIu32 "</sstat>", spaceID, flags);
    document->append("<straf>-1</straf><sdisc>-1</sdisc><did>1</did><dtrafl>-1</dtrafl><dtrafu>-1</dtrafu>");
    uint64_t limit = SystemParameters::getRepositorySize();
    // A repository size of 0 means "not set" and is reported as -1.
    if (limit)
        document->appendf("<ddiscl>%" PRIu64 "</ddiscl>", limit);
    else
        document->append("<ddiscl>-1</ddiscl>");
    document->appendf("<ddiscu>%" PRIu64 "</ddiscu></space>", SystemParameters::getDiskUsageTotal());
}

} // namespace

MERQRequest::~MERQRequest() {
    finalize();
}

void MERQRequest::finalize() {
    // Nulling the pointer after release makes a second call do nothing, so openNode can call this
    // before replacing the list and the destructor can call it again.
    if (list) {
        list->release();
        list = nullptr;
    }
}

bool MERQRequest::openNode(const char *path, const char *value) {
    enter_();
    if (strcmp(path, "/brimvault/command/") == 0) {
        copyField(command, sizeof(command), value);
    } else if (strcmp(path, "/brimvault/space/title/") == 0) {
        copyField(title, sizeof(title), value);
    } else if (strcmp(path, "/brimvault/space/version/") == 0) {
        copyField(version, sizeof(version), value);
    } else if (strcmp(path, "/brimvault/space/list/") == 0) {
        // The new string is made before any earlier list is released, so when several list
        // elements occur, the last one is kept.
        CSString *text = CSString::newString(value);
        finalize();
        list = text;
    }
    // Paths other than the four known ones are ignored, and true is returned for every node.
    return true;
}

void MSConnectionHandler::doXMLCommand(bool encrypted) {
    enter_();
    MERQRequest request;
    // The body is used as a C string, so strlen ends it at the first NUL byte.
    const char *body = getInput()->getBodyBuffer()->getBuffer(true);
    request.setBuffer(body, strlen(body));
    // The parser's own error code is offset by MERQ_XML_ERROR_BASE before it is thrown.
    if (!request.parse())
        CSException::throwException(CS_CONTEXT, request.getErrorCode() + MERQ_XML_ERROR_BASE,
                                    request.getErrorText());
    const char *command = request.command;
    // Matching is exact and case-sensitive. A command longer than COMMAND_SIZE - 1 bytes was
    // already cut by copyField and is reported in its cut form.
    if (strcmp(command, "newspace") == 0) {
        // Refused in the clear because the reply carries the new space's key.
        if (!encrypted)
            CSException::throwException(CS_CONTEXT, MERQ_ERR_BAD_REQUEST, "POST data is not encrypted");
        doCreateSpace(&request);
    } else if (strcmp(command, "ping") == 0) {
        writeReply(false, STATUS_OK, "Ping OK");
    } else if (strcmp(command, "GetSpaceStatistik") == 0) {
        writeSpaceList(&request);
    } else if (*command) {
        CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_BAD_REQUEST, "Unknown XML command: %s", command);
    } else {
        CSException::throwException(CS_CONTEXT, MERQ_ERR_BAD_REQUEST, "No XML command specified");
    }
}

void MERQRequest::writeSpaceList(CSStringBuffer *document) {
    enter_();
    document->append(REPLY_DECLARATION);
    document->appendf("<brimvault><host><interval>%" PRIu32 "</interval></host><spacelist>",
                      (uint32_t)SystemParameters::getPollInterval());
    /* A request without a list asks for no space. */
    const char *text = list ? list->getCString() : "";
    size_t length = strlen(text);
    uint32_t entries = 0;
    for (size_t position = 0; position < length;) {
        char token[SPACE_LIST_TOKEN_MAX + 1];
        nextToken(text, length, &position, token);
        int32_t value = cs_str_to_int32(token);
        if (value == 0)
            continue;
        // The check comes before the append, so the exception is raised on the first nonzero id
        // after SPACE_LIST_ENTRIES_MAX entries have been written. The partly built document is
        // then never set as a body.
        if (++entries > SPACE_LIST_ENTRIES_MAX)
            CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_BAD_REQUEST,
                                         "Space list too long: more than %" PRIu32 " spaces",
                                         SPACE_LIST_ENTRIES_MAX);
        appendSpaceEntry(document, (uint32_t)value);
    }
    document->append("</spacelist></brimvault>");
}

void MERQRequest::writeSpaceURL(CSStringBuffer *document, uint32_t spaceID, const char *keyText) {
    enter_();
    document->append(REPLY_DECLARATION);
    document->appendf("<brimvault><spaceurl>bvp://%" PRIu32 ":%s@%s:%" PRIu32 "/%s/</spaceurl></brimvault>",
                      spaceID, keyText, SystemParameters::getServerHost(), SystemParameters::getServerPort(),
                      SystemParameters::getRepositoryName());
}

void MSConnectionHandler::doCreateSpace(MERQRequest *request) {
    enter_();
    char key[BVSpace::KEY_TEXT_SIZE];
    // createSpace fills `key` with the new space's key text, which goes straight into the reply.
    uint32_t spaceID = SpaceDatabase::createSpace(request->title, key);
    CSStaticStringBuffer document;
    MERQRequest::writeSpaceURL(&document, spaceID, key);
    getOutput()->setBody(&document);
}

void MSConnectionHandler::writeSpaceList(MERQRequest *request) {
    enter_();
    // The buffer grows in SPACE_LIST_BUFFER_GROWTH steps, so a long list is not copied again for
    // each entry.
    CSStaticStringBuffer document(SPACE_LIST_BUFFER_GROWTH);
    request->writeSpaceList(&document);
    getOutput()->setBody(&document);
}
