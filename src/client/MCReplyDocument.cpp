/*
 * Turns a server reply body into typed fields through the XML parser's callbacks. parse() resets
 * every field, then hands the body to the base parser. The parser calls openNode() for each
 * element with its slash-separated path and its text. openNode() matches known paths against a
 * table of store functions and collects the entries of the space list. Numbers that fail to parse
 * are stored as 0, and texts are cut to TEXT_MAX characters. The getters read these fields until
 * the next parse().
 */
#include "MCReplyDocument.h"

#include "CSException.h"
#include "MCText.h"

#include <cstring>

namespace {

constexpr const char SPACE_ELEMENT[] = "/brimvault/spacelist/space";

uint64_t unsignedValue(const char *text, uint64_t max) {
    uint64_t value = 0;
    // Text that is not a decimal within `max` yields 0, so a malformed number reads the same as an
    // absent one.
    return mc_parse_decimal(text, max, &value) ? value : 0;
}

/* A decimal number with an optional "-"; 0 when it is anything else. */
int64_t signedValue(const char *text) {
    bool negative = text[0] == '-';
    // Bounding the magnitude by INT64_MAX keeps the negation in range; "-1" gives -1.
    uint64_t magnitude = unsignedValue(text + (negative ? 1 : 0), INT64_MAX);
    return negative ? -(int64_t)magnitude : (int64_t)magnitude;
}

} // namespace

MCReplyDocument::~MCReplyDocument() {
    clear();
}

void MCReplyDocument::clear() {
    myHasErrorCode = myHasMD5Offset = myHasRestoreID = false;
    myErrorCode = 0;
    myFlags = myLastLog = myPollInterval = 0;
    myMD5Offset = myFileLength = myRestoreID = myLogOffset = 0;
    myErrorMessage.clear();
    myStatusMessage.clear();
    myParagraph.clear();
    mySpaceURL.clear();
    mySpaces.clear();
}

void MCReplyDocument::parse(const char *data, uint32_t length) {
    enter_();
    // Fields from an earlier body are cleared first, so an element missing from this reply keeps
    // its default.
    clear();
    setBuffer(data, length);
    CSXMLBuffer::parse();
}

const char *MCReplyDocument::getMessage() const {
    if (myErrorMessage.length())
        return text(myErrorMessage);
    if (myStatusMessage.length())
        return text(myStatusMessage);
    return text(myParagraph);
}

void MCReplyDocument::keep(CSStaticStringBuffer *field, const char *value) {
    size_t length = strlen(value);
    field->setLength(0);
    // Only the first TEXT_MAX characters are kept; getBuffer(true) is then called so text() can
    // hand the kept text out as a C string.
    field->append(value, (uint32_t)(length < TEXT_MAX ? length : TEXT_MAX));
    field->getBuffer(true);
}

bool MCReplyDocument::openNode(const char *path, const char *value) {
    // The space element itself opens a new entry, and the children that follow fill in the last
    // entry.
    if (strcmp(path, SPACE_ELEMENT) == 0) {
        mySpaces.emplace_back();
        return true;
    }
    const char *leaf = strrchr(path, '/');
    // Only paths that end in '/' are looked up, the form used by every table entry and every space
    // child; any other path is ignored.
    if (!leaf || leaf[1] != 0)
        return true;
    static const struct {
        const char *path;
        void (*store)(MCReplyDocument *, const char *);
    } FIELDS[] = {
        {"/brimvault/status/",
         [](MCReplyDocument *d, const char *v) { d->myFlags = (uint32_t)signedValue(v); }},
        {"/brimvault/exception/errorcode/",
         [](MCReplyDocument *d, const char *v) {
             d->myHasErrorCode = true;
             d->myErrorCode = (int32_t)signedValue(v);
         }},
        {"/brimvault/exception/message/",
         [](MCReplyDocument *d, const char *v) { d->keep(&d->myErrorMessage, v); }},
        {"/brimvault/message/", [](MCReplyDocument *d, const char *v) { d->keep(&d->myStatusMessage, v); }},
        {"/brimvault/restoreid/",
         [](MCReplyDocument *d, const char *v) {
             d->myHasRestoreID = true;
             d->myRestoreID = unsignedValue(v, UINT64_MAX);
         }},
        {"/brimvault/lastlog/",
         [](MCReplyDocument *d, const char *v) { d->myLastLog = (uint32_t)unsignedValue(v, UINT32_MAX); }},
        {"/brimvault/logoffset/",
         [](MCReplyDocument *d, const char *v) { d->myLogOffset = unsignedValue(v, UINT64_MAX); }},
        {"/brimvault/md5offset/",
         [](MCReplyDocument *d, const char *v) {
             d->myHasMD5Offset = true;
             d->myMD5Offset = unsignedValue(v, UINT64_MAX);
         }},
        {"/brimvault/filelength/",
         [](MCReplyDocument *d, const char *v) { d->myFileLength = unsignedValue(v, UINT64_MAX); }},
        {"/brimvault/spaceurl/", [](MCReplyDocument *d, const char *v) { d->keep(&d->mySpaceURL, v); }},
        {"/brimvault/host/interval/",
         [](MCReplyDocument *d, const char *v) {
             d->myPollInterval = (uint32_t)unsignedValue(v, UINT32_MAX);
         }},
        {"/html/body/p/", [](MCReplyDocument *d, const char *v) { d->keep(&d->myParagraph, v); }},
    };
    // Paths are matched exactly, and the first match stores the value and ends the search.
    for (const auto &field : FIELDS) {
        if (strcmp(path, field.path) == 0) {
            field.store(this, value);
            return true;
        }
    }
    // A space child counts only once an entry exists; its name is the rest of the path after the
    // space prefix, such as "/sid/".
    if (mySpaces.empty() || strncmp(path, SPACE_ELEMENT, sizeof(SPACE_ELEMENT) - 1) != 0)
        return true;
    MCSpaceStatistics &space = mySpaces.back();
    const char *name = path + sizeof(SPACE_ELEMENT) - 1;
    if (strcmp(name, "/sid/") == 0)
        space.spaceID = (uint32_t)unsignedValue(value, UINT32_MAX);
    else if (strcmp(name, "/sstat/") == 0)
        space.flags = (uint32_t)unsignedValue(value, UINT32_MAX);
    else if (strcmp(name, "/ddiscl/") == 0)
        space.repositoryLimit = signedValue(value);
    else if (strcmp(name, "/ddiscu/") == 0)
        space.repositoryUsed = unsignedValue(value, UINT64_MAX);
    return true;
}

// Closing an element changes nothing, and parsing always goes on.
bool MCReplyDocument::closeNode(const char *) {
    return true;
}
