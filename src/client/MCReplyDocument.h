/*
 * The body of a server reply, read with the system's XML parser: the error
 * document (root "brimvault": httpstatus, status, exception/errorcode and
 * message, and for some errors restoreid, lastlog, logoffset, md5offset,
 * filelength), the status document (intresult, message), the created space's
 * URL, the space list of the statistics command, and the small HTML page of
 * acknowledgements and missing files (title, heading, paragraph).
 *
 * Ownership: texts returned are owned by the document and valid until the
 * next parse().
 * Thread-safety: a document is used by one thread at a time.
 */
#pragma once

#include "CSString.h"
#include "CSXML.h"

#include <cstdint>
#include <vector>

/* One entry of the space list. */
struct MCSpaceStatistics {
    uint32_t spaceID = 0;
    uint32_t flags = 0;           /* the space's status flags; 4 = deleted or unknown */
    int64_t repositoryLimit = -1; /* bytes the repository may use; -1 = no limit */
    uint64_t repositoryUsed = 0;  /* bytes the repository uses */
};

class MCReplyDocument : public CSXMLBuffer {
public:
    /* Characters kept of a text element (the server's texts are shorter). */
    static constexpr uint32_t TEXT_MAX = 1000;

    MCReplyDocument() = default;
    ~MCReplyDocument() override;

    /* Reads a body; any text is accepted (what is not recognised stays empty). */
    void parse(const char *data, uint32_t length);

    /* An error document: it names an error code. */
    bool hasErrorCode() const { return myHasErrorCode; }
    int32_t getErrorCode() const { return myErrorCode; }
    /* The error message, the status message, or the HTML paragraph, whichever the body had. */
    const char *getMessage() const;
    uint32_t getFlags() const { return myFlags; }
    bool hasMD5Offset() const { return myHasMD5Offset; }
    uint64_t getMD5Offset() const { return myMD5Offset; }
    uint64_t getFileLength() const { return myFileLength; }
    bool hasRestoreData() const { return myHasRestoreID; }
    uint64_t getRestoreID() const { return myRestoreID; }
    uint32_t getLastLog() const { return myLastLog; }
    uint64_t getLogOffset() const { return myLogOffset; }
    /* The "spaceurl" element of a create-space reply, or "". */
    const char *getSpaceURL() const { return text(mySpaceURL); }
    /* The "interval" of a space list, or 0. */
    uint32_t getPollInterval() const { return myPollInterval; }
    const std::vector<MCSpaceStatistics> &getSpaces() const { return mySpaces; }

    bool openNode(const char *path, const char *value) override;
    bool closeNode(const char *path) override;
    bool addAttribute(const char *, const char *, const char *) override { return true; }

private:
    static const char *text(const CSStringBuffer &buffer) { return buffer.data() ? buffer.data() : ""; }
    void keep(CSStaticStringBuffer *field, const char *value);
    void clear();

    bool myHasErrorCode = false;
    int32_t myErrorCode = 0;
    uint32_t myFlags = 0;
    CSStaticStringBuffer myErrorMessage;
    CSStaticStringBuffer myStatusMessage;
    CSStaticStringBuffer myParagraph;
    CSStaticStringBuffer mySpaceURL;
    bool myHasMD5Offset = false;
    uint64_t myMD5Offset = 0;
    uint64_t myFileLength = 0;
    bool myHasRestoreID = false;
    uint64_t myRestoreID = 0;
    uint32_t myLastLog = 0;
    uint64_t myLogOffset = 0;
    uint32_t myPollInterval = 0;
    std::vector<MCSpaceStatistics> mySpaces;
};
