/*
 * Keeps the server's process-wide parameters and its disk-usage total. setDefaults fills every
 * parameter. loadConfig then reads the configuration file through MERQProperties, whose
 * setProperty matches each name without regard to case against a table of validating setters, and
 * checkRequired afterwards throws for the first of five required parameters still unset. The
 * disk-usage part keeps a byte total under gDiskUsageLock. loadDiskUsage seeds it from the
 * "disk-usage" file or by walking the repository tree, updateDiskUsage adjusts it as files change,
 * and saveDiskUsageIfChanged writes it back only when it differs from the value last known to be
 * on disk.
 */
#include "config_merq.h"
#include "CSDirectory.h"
#include "CSException.h"
#include "CSFile.h"
#include "CSLog.h"
#include "CSPath.h"
#include "CSStream.h"
#include "CSString.h"
#include "CSSys.h"

#include <cctype>
#include <cinttypes>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

char SystemParameters::gServerPassword[PASSWORD_LENGTH + 1];
uint32_t SystemParameters::gServerPort;
char SystemParameters::gServerHost[HOST_MAX + 1];
char SystemParameters::gRepositoryData[CS_PATH_MAX];
int32_t SystemParameters::gPollInterval;
char SystemParameters::gRepositoryName[REPOSITORY_NAME_MAX + 1];
uint64_t SystemParameters::gRepositorySize;
char SystemParameters::gRepositorySizeText[SIZE_TEXT_MAX + 1];
bool SystemParameters::gStoreSpaceTitles;
int32_t SystemParameters::gMaximumConnections;
int32_t SystemParameters::gConnectionLimit;
uint32_t SystemParameters::gConnectionTimeout;
uint32_t SystemParameters::gPutVerifyTimeout;
std::atomic<bool> SystemParameters::gTrace{false};

// Guards the total and the two fields that remember what was last written to "disk-usage".
CSLock SystemParameters::gDiskUsageLock;
uint64_t SystemParameters::gDiskUsageTotal = 0;
bool SystemParameters::gDiskUsageSaved = false;
uint64_t SystemParameters::gSavedDiskUsage = 0;

namespace {
/* A space directory's name: a 32-bit decimal number, terminator included (bytes). */
constexpr size_t SPACE_NAME_SIZE = 11;

/* Copies `text` into `buffer`, cut to fit. */
template <size_t N> void copyCut(char (&buffer)[N], const char *text) {
    // snprintf writes at most N - 1 characters plus a terminator, so a long text is shortened,
    // never overrun.
    snprintf(buffer, N, "%s", text);
}

/* An unsigned decimal number that uses the whole text; empty gives 0. No sign, no 32-bit overflow. */
bool toUInt32(const char *text, uint32_t *value) {
    uint64_t result = 0;
    // Example: "" gives 0 without parsing, and "4294967296" parses but is over UINT32_MAX, so it
    // is refused.
    if ((*text && !cs_parse_uint64(text, &result)) || result > UINT32_MAX)
        return false;
    *value = (uint32_t)result;
    return true;
}

/* "yes" and "true" (any case) are true; any other text is false. */
bool toBool(const char *text) {
    // Example: "YES" and "True" give true, while "1" and "on" give false.
    return strcasecmp(text, "yes") == 0 || strcasecmp(text, "true") == 0;
}

bool isHexDigits(const char *text, size_t length) {
    // The length check rejects a text of any other length before the loop, so the loop only has to
    // test digits; a 31-digit password fails here.
    if (strlen(text) != length)
        return false;
    for (const char *p = text; *p; p++) {
        if (!isxdigit((unsigned char)*p))
            return false;
    }
    return true;
}

bool isRepositoryNameByte(char c) {
    // The cast to unsigned char keeps bytes above 127 from reaching isalnum as negative values.
    return isalnum((unsigned char)c) || c == '_' || c == '-';
}

uint64_t fileSize(const char *path) {
    uint64_t size = 0;
    // Only the size output is requested; the other outputs are passed as null.
    CSSys::sys_stat(path, nullptr, &size, nullptr);
    return size;
}

/* Reads the decimal total; an empty file holds 0, anything but digits (a line end or blank
 * included) is refused. */
bool parseDiskUsage(const char *text, uint64_t *value) {
    // An empty file reads as 0, which loadDiskUsage takes as a reason to recalculate.
    if (!*text) {
        *value = 0;
        return true;
    }
    return cs_parse_uint64(text, value);
}
} // namespace

void SystemParameters::setDefaults() {
    // Left empty so that checkRequired fails unless the configuration sets a password.
    gServerPassword[0] = 0;
    gServerPort = DEFAULT_SERVER_PORT;
    CSSys::sys_getHostName(gServerHost, sizeof(gServerHost));
    copyCut(gRepositoryData, DEFAULT_REPOSITORY_DATA);
    gPollInterval = DEFAULT_POLL_INTERVAL;
    copyCut(gRepositoryName, DEFAULT_REPOSITORY_NAME);
    // 0 marks the size as unset, which checkRequired refuses.
    gRepositorySize = 0;
    gRepositorySizeText[0] = 0;
    gStoreSpaceTitles = false;
    gMaximumConnections = DEFAULT_MAXIMUM_CONNECTIONS;
    // The working limit starts equal to the maximum, just as setMaximumConnections keeps them.
    gConnectionLimit = DEFAULT_MAXIMUM_CONNECTIONS;
    gConnectionTimeout = DEFAULT_CONNECTION_TIMEOUT;
    gPutVerifyTimeout = DEFAULT_PUT_VERIFY_TIMEOUT;
    // The total is reset under its lock, like every other write to these fields.
    CSScopedLock guard(&gDiskUsageLock);
    gDiskUsageTotal = 0;
    gDiskUsageSaved = false;
    gSavedDiskUsage = 0;
}

bool SystemParameters::isVerbose() {
    return CSException::isVerbose();
}

void SystemParameters::setVerbose(bool on) {
    CSException::setVerbose(on);
}

void SystemParameters::loadConfig(const char *path) {
    enter_();
    CSRef<CSPath> configPath(CSPath::newPath(path));
    if (!configPath->exists())
        cs_logf(CSLOG_ERROR, "Cannot find configuration file: '%s'\n", path);
    CSFile *file = configPath->openFile(CSFile::READONLY);
    CSInputStream *stream = CSBufferedInputStream::newStream(CSFileInputStream::newStream(file));
    MERQProperties reader;
    reader.load(stream);
    // Runs only after the whole file has been read, so the order of lines in the file does not
    // matter for the required parameters.
    checkRequired();
}

void SystemParameters::checkRequired() {
    enter_();
    // The checks run in a fixed order and only the first missing parameter is named.
    const char *missing = nullptr;
    if (!gServerPassword[0])
        missing = "server-password";
    else if (!gServerHost[0])
        missing = "server-host";
    else if (!gRepositoryData[0])
        missing = "repository-data";
    else if (!gRepositoryName[0])
        missing = "repository-name";
    else if (gRepositorySize == 0)
        missing = "repository-size";
    if (missing)
        CSException::throwExceptionf(CS_CONTEXT, CS_ERR_GENERIC, "System parameter '%s' not specified",
                                     missing);
}

void MERQProperties::setProperty(CSString *name, CSString *value) {
    enter_();
    // Both references take over the strings, so they are released on every exit, the throwing ones
    // included.
    CSRef<CSString> nameRef(name);
    CSRef<CSString> valueRef(value);
    struct Parameter {
        const char *name;
        void (*set)(const char *value);
        // With true, an empty value still reaches the setter. server-password and repository-size
        // then throw "not specified", and the two timeouts become 0 through toUInt32.
        bool takesEmpty; /* false: an empty value leaves the parameter unchanged */
    };
    static const Parameter parameters[] = {
        {"server-password", setServerPassword, true},
        {"server-port", setServerPort, false},
        {"server-host", setServerHost, false},
        {"repository-data", setRepositoryData, false},
        {"poll-interval", setPollInterval, false},
        {"repository-name", setRepositoryName, false},
        {"repository-size", setRepositorySize, true},
        {"store-space-titles", setStoreSpaceTitles, false},
        {"maximum-connections", setMaximumConnections, false},
        {"connection-timeout", setConnectionTimeout, true},
        {"put-verify-timeout", setPutVerifyTimeout, true},
        {"verbose", setVerbose, false},
        {"trace-on", setTraceOn, false},
    };
    const char *text = value->getCString();
    for (const Parameter &parameter : parameters) {
        // The first case-insensitive match decides. An empty value for a parameter whose
        // takesEmpty is false is dropped without error.
        if (strcasecmp(name->getCString(), parameter.name) == 0) {
            if (*text || parameter.takesEmpty)
                parameter.set(text);
            return;
        }
    }
    CSException::throwExceptionf(CS_CONTEXT, CS_ERR_GENERIC, "Unknown system parameter: '%s'",
                                 name->getCString());
}

void MERQProperties::setServerPassword(const char *value) {
    enter_();
    // Only exactly 32 hexadecimal digits are stored. Anything else logs the hint lines and throws,
    // with one message for an empty value and another for a malformed one.
    if (*value && isHexDigits(value, SystemParameters::PASSWORD_LENGTH)) {
        copyCut(SystemParameters::gServerPassword, value);
        return;
    }
    cs_log(CSLOG_NOTE, "Use the program 'merq-md5pwd' to generate a MD5 hash value\n");
    cs_log(CSLOG_NOTE, "(32 character hex string) for your password.\n");
    if (!*value)
        CSException::throwException(CS_CONTEXT, CS_ERR_GENERIC,
                                    "Server password (server-password) not specified");
    CSException::throwException(CS_CONTEXT, CS_ERR_GENERIC,
                                "Server password (server-password) is not the result of an MD5 hash");
}

void MERQProperties::setServerPort(const char *value) {
    enter_();
    int32_t port = cs_str_to_int32(value);
    // Example: "0" and "70000" are refused. Checking port >= 1 first makes the cast to uint32_t
    // exact.
    if (port < 1 || (uint32_t)port > SystemParameters::MAXIMUM_SERVER_PORT)
        CSException::throwExceptionf(CS_CONTEXT, CS_ERR_GENERIC, "Invalid port (server-port) number: %s",
                                     value);
    SystemParameters::gServerPort = (uint32_t)port;
}

void MERQProperties::setServerHost(const char *value) {
    copyCut(SystemParameters::gServerHost, value);
}

/* The path must exist; it is kept whole (a path too long is refused) without one trailing separator. */
void MERQProperties::setRepositoryData(const char *value) {
    enter_();
    // A path that does not fit is refused with ENAMETOOLONG, because copyCut would otherwise
    // shorten it without notice.
    if (strlen(value) >= sizeof(SystemParameters::gRepositoryData))
        CSException::throwFileError(CS_CONTEXT, value, ENAMETOOLONG);
    CSRef<CSPath> path(CSPath::newPath(value));
    if (!path->exists())
        CSException::throwExceptionf(CS_CONTEXT, CS_ERR_GENERIC,
                                     "Repository path (repository-path) does not exist: %s", value);
    copyCut(SystemParameters::gRepositoryData, value);
    cs_remove_dir_char(SystemParameters::gRepositoryData);
}

void MERQProperties::setPollInterval(const char *value) {
    SystemParameters::gPollInterval = cs_str_to_int32(value);
}

void MERQProperties::setRepositoryName(const char *value) {
    enter_();
    // At most REPOSITORY_NAME_MAX (39) characters, and each must be a letter, digit, '_' or '-'.
    if (strlen(value) > SystemParameters::REPOSITORY_NAME_MAX)
        CSException::throwExceptionf(CS_CONTEXT, CS_ERR_GENERIC,
                                     "Repository name (repository-name) to long, %d characters allowed",
                                     (int)SystemParameters::REPOSITORY_NAME_MAX);
    for (const char *p = value; *p; p++) {
        if (!isRepositoryNameByte(*p))
            CSException::throwExceptionf(CS_CONTEXT, CS_ERR_GENERIC,
                                         "Repository name (repository-name) '%s', contains invalid "
                                         "character, allowed a-z, A-Z, 0-9, _",
                                         value);
    }
    copyCut(SystemParameters::gRepositoryName, value);
}

void MERQProperties::setRepositorySize(const char *value) {
    enter_();
    bool invalid = false;
    // cs_byte_size runs only for a non-empty value. The text is kept as written next to the parsed
    // byte count.
    uint64_t size = *value ? cs_byte_size(value, &invalid) : 0;
    // Accepted only when it parses and is at least MINIMUM_REPOSITORY_SIZE (10485760 bytes). The
    // errors are then tried in order: empty, unparsable, too small.
    if (*value && !invalid && size >= SystemParameters::MINIMUM_REPOSITORY_SIZE) {
        SystemParameters::gRepositorySize = size;
        copyCut(SystemParameters::gRepositorySizeText, value);
        return;
    }
    cs_log(CSLOG_NOTE, "The system parameter 'repository-size' must be specified\n");
    cs_log(CSLOG_NOTE, "before MERQ will start. The minimum size is 10MB.\n");
    if (!*value)
        CSException::throwException(CS_CONTEXT, CS_ERR_GENERIC,
                                    "Repository size (repository-size) not specified");
    if (invalid)
        CSException::throwExceptionf(CS_CONTEXT, CS_ERR_GENERIC,
                                     "Invalid repository size (repository-size): %s", value);
    CSException::throwExceptionf(CS_CONTEXT, CS_ERR_GENERIC,
                                 "Repository size (repository-size), %s, is less than 10MB", value);
}

void MERQProperties::setStoreSpaceTitles(const char *value) {
    SystemParameters::gStoreSpaceTitles = toBool(value);
}

void MERQProperties::setMaximumConnections(const char *value) {
    SystemParameters::gMaximumConnections = cs_str_to_int32(value);
    // Setting the maximum also resets the working limit to it.
    SystemParameters::gConnectionLimit = SystemParameters::gMaximumConnections;
}

void MERQProperties::setConnectionTimeout(const char *value) {
    enter_();
    // toUInt32 writes only on success, so an invalid value leaves the earlier timeout in place
    // when the exception is thrown.
    if (!toUInt32(value, &SystemParameters::gConnectionTimeout))
        CSException::throwExceptionf(CS_CONTEXT, CS_ERR_GENERIC,
                                     "Connection timeout (connection-timeout) value is invalid: %s", value);
}

void MERQProperties::setPutVerifyTimeout(const char *value) {
    enter_();
    if (!toUInt32(value, &SystemParameters::gPutVerifyTimeout))
        CSException::throwExceptionf(CS_CONTEXT, CS_ERR_GENERIC,
                                     "Put verification timeout (put-verify-timeout) value is invalid: %s",
                                     value);
}

void MERQProperties::setVerbose(const char *value) {
    SystemParameters::setVerbose(toBool(value));
}

void MERQProperties::setTraceOn(const char *value) {
    SystemParameters::setTrace(toBool(value));
}

/* ---- Disk usage ---- */

CSPath *SystemParameters::newRepositoryPath(const char *name) {
    enter_();
    // Joins the repository data directory with `name`.
    return CSPath::newPath(CSPath::newPath(gRepositoryData), name);
}

CSPath *SystemParameters::newSpaceDirectory(uint32_t spaceID) {
    enter_();
    char name[SPACE_NAME_SIZE];
    // SPACE_NAME_SIZE 11 holds the largest id, 4294967295 (ten digits), plus the terminator.
    snprintf(name, sizeof(name), "%" PRIu32, spaceID);
    return newRepositoryPath(name);
}

void SystemParameters::setDiskUsageTotal(uint64_t value) {
    CSScopedLock guard(&gDiskUsageLock);
    gDiskUsageTotal = value;
}

uint64_t SystemParameters::getDiskUsageTotal() {
    CSScopedLock guard(&gDiskUsageLock);
    return gDiskUsageTotal;
}

void SystemParameters::updateDiskUsage(uint64_t oldSize, uint64_t newSize) {
    CSScopedLock guard(&gDiskUsageLock);
    // The total cannot go below 0. Example: total 100, with a file shrinking from 300 to 50 bytes;
    // the drop of 250 exceeds 100, so the total becomes 0.
    if (newSize >= oldSize)
        gDiskUsageTotal += newSize - oldSize;
    else if (oldSize - newSize > gDiskUsageTotal)
        gDiskUsageTotal = 0;
    else
        gDiskUsageTotal -= oldSize - newSize;
}

void SystemParameters::loadDiskUsage() {
    enter_();
    CSRef<CSPath> path(newRepositoryPath(DISK_USAGE_FILE));
    // Zeroed first so the total does not keep an older value while it is being recalculated.
    setDiskUsageTotal(0);
    uint64_t total = 0;
    if (!path->exists()) {
        cs_logf(CSLOG_NOTE, "%s not found: recalculating disk usage...\n", path->getCString());
    } else {
        total = readDiskUsageFile(path.get());
        // A file holding 0 is treated like a missing one and leads to a recalculation.
        if (total == 0)
            cs_log(CSLOG_NOTE, "Recalculating disk usage...\n");
    }
    if (total == 0) {
        // countFiles is false, so files lying directly in the data directory, "disk-usage" among
        // them, are not counted; only the trees below its subdirectories are.
        total = getDiskUsage(gRepositoryData, false);
        cs_logf(CSLOG_NOTE, "Disk usage: %llu bytes\n", (unsigned long long)total);
    }
    setDiskUsageTotal(total);
}

/* The total held by the file; a value read from it counts as saved. */
uint64_t SystemParameters::readDiskUsageFile(CSPath *path) {
    enter_();
    char text[DISK_USAGE_TEXT_MAX + 1];
    CSRef<CSFile> file(path->openFile(CSFile::READONLY));
    // At most DISK_USAGE_TEXT_MAX bytes are read, and the extra array byte holds the terminator. A
    // longer file is judged by its first 100 bytes only.
    uint32_t count = file->read(text, 0, DISK_USAGE_TEXT_MAX, 0);
    text[count] = 0;
    uint64_t total = 0;
    if (!parseDiskUsage(text, &total))
        CSException::throwExceptionf(CS_CONTEXT, CS_ERR_GENERIC, "Strange value in %s file: '%s'",
                                     path->getCString(), text);
    // A 0 is not recorded as saved, so saveDiskUsageIfChanged will still write the file.
    if (total != 0) {
        CSScopedLock guard(&gDiskUsageLock);
        gSavedDiskUsage = total;
        gDiskUsageSaved = true;
    }
    return total;
}

void SystemParameters::saveDiskUsage(uint64_t value) {
    enter_();
    char text[DISK_USAGE_TEXT_MAX + 1];
    // A 64-bit value has at most 20 digits, so the text always fits.
    int length = snprintf(text, sizeof(text), "%llu", (unsigned long long)value);
    CSRef<CSPath> path(newRepositoryPath(DISK_USAGE_FILE));
    // TRUNCATE makes the file hold only the new digits. No line end is written, which
    // parseDiskUsage would refuse.
    CSRef<CSFile> file(path->openFile(CSFile::CREATE | CSFile::TRUNCATE));
    file->write(text, 0, (uint32_t)length);
    // The lock is taken only after the write, so the file I/O runs outside it.
    CSScopedLock guard(&gDiskUsageLock);
    gSavedDiskUsage = value;
    gDiskUsageSaved = true;
}

void SystemParameters::saveDiskUsageIfChanged() {
    enter_();
    uint64_t total;
    {
        // The total is read under the lock and written outside it. If the total changes in
        // between, the saved value differs from it, and the next call saves again.
        CSScopedLock guard(&gDiskUsageLock);
        if (gDiskUsageSaved && gSavedDiskUsage == gDiskUsageTotal)
            return;
        total = gDiskUsageTotal;
    }
    saveDiskUsage(total);
}

uint64_t SystemParameters::getDiskUsage(const char *path, bool countFiles) {
    enter_();
    CSRef<CSPath> dirPath(CSPath::newPath(path));
    CSRef<CSDirectory> dir(dirPath->openDirectory());
    uint64_t total = 0;
    char entryPath[CS_PATH_MAX];
    while (dir->next()) {
        // Directories are always entered. Files count only when countFiles is set, and any other
        // kind of entry is skipped.
        if (!dir->entryIsDir() && !(countFiles && dir->entryIsFile()))
            continue;
        dir->getEntryPath(entryPath, sizeof(entryPath));
        // Recursion always passes true, so the exclusion of direct files applies only at the top
        // level. Example: data/disk-usage is not counted, but data/12/file is.
        if (dir->entryIsDir())
            total += getDiskUsage(entryPath, true);
        else
            total += fileSize(entryPath);
    }
    return total;
}
