/*
 * The server's system parameters and its disk-usage total.
 *
 * SystemParameters holds process-wide values: setDefaults() and loadConfig()
 * write them during start-up (MERQProperties validates each line of the
 * configuration file), and every other part reads them through the getters.
 * Texts returned by the getters belong to SystemParameters.
 *
 * The disk-usage total is the number of bytes stored in the spaces of the
 * repository. It is kept in memory, written to the file "disk-usage" in the
 * repository data directory, read back at start-up and recalculated from the
 * directory tree when that file is missing, empty or holds 0.
 *
 * Thread-safety: the parameters are written only by the start-up thread before
 * any other thread exists and read without locks afterwards (the trace and
 * verbose flags are atomic because the command line shares them); the total is
 * guarded by its own lock.
 */
#pragma once

#include "CSDefs.h"
#include "CSMutex.h"
#include "CSProperties.h"

#include <atomic>
#include <cstdint>

class CSPath;
class CSString;

class SystemParameters {
public:
    static constexpr uint32_t DEFAULT_SERVER_PORT = 37655;
    static constexpr uint32_t MAXIMUM_SERVER_PORT = 65535;
    static constexpr const char *DEFAULT_REPOSITORY_DATA = "./data";
    static constexpr const char *DEFAULT_REPOSITORY_NAME = "repo1";
    static constexpr int32_t DEFAULT_POLL_INTERVAL = 30;           /* seconds */
    static constexpr int32_t DEFAULT_MAXIMUM_CONNECTIONS = 20;     /* handler threads */
    static constexpr uint32_t DEFAULT_CONNECTION_TIMEOUT = 120000; /* milliseconds; 0 = none */
    static constexpr uint32_t DEFAULT_PUT_VERIFY_TIMEOUT = 100000; /* milliseconds */
    static constexpr uint64_t MINIMUM_REPOSITORY_SIZE = 10485760;  /* bytes (10 MiB) */
    static constexpr size_t PASSWORD_LENGTH = 32;                  /* hexadecimal digits of an MD5 digest */
    static constexpr size_t HOST_MAX = 99;                         /* characters kept of server-host */
    static constexpr size_t REPOSITORY_NAME_MAX = 39;              /* characters */
    static constexpr size_t SIZE_TEXT_MAX = 99;                    /* characters kept of repository-size */
    static constexpr const char *DISK_USAGE_FILE = "disk-usage";
    static constexpr size_t DISK_USAGE_TEXT_MAX = 100; /* bytes read from or written to "disk-usage" */

    /* Every parameter to its default, the disk-usage total to 0. The trace and
     * verbose flags are left alone: the command line may have set them already. */
    static void setDefaults();
    /* Reads the configuration file and checks that the required parameters are set. */
    static void loadConfig(const char *path);

    static const char *getServerPassword() { return gServerPassword; }
    static uint32_t getServerPort() { return gServerPort; }
    static const char *getServerHost() { return gServerHost; }
    static const char *getRepositoryData() { return gRepositoryData; }
    /* The file or directory `name` in the repository data directory (a new reference). */
    static CSPath *newRepositoryPath(const char *name);
    /* The directory of space `spaceID` in the repository data directory (a new reference). */
    static CSPath *newSpaceDirectory(uint32_t spaceID);
    static int32_t getPollInterval() { return gPollInterval; }
    static const char *getRepositoryName() { return gRepositoryName; }
    /* Bytes; 0 = not set. */
    static uint64_t getRepositorySize() { return gRepositorySize; }
    /* The repository size as written in the configuration. */
    static const char *getRepositorySizeText() { return gRepositorySizeText; }
    static bool getStoreSpaceTitles() { return gStoreSpaceTitles; }
    /* The configured maximum number of connection handlers. */
    static int32_t getMaximumConnections() { return gMaximumConnections; }
    /* The working limit on connection handlers, set together with the maximum. */
    static int32_t getConnectionLimit() { return gConnectionLimit; }
    /* Milliseconds; 0 = no receive time-out. */
    static uint32_t getConnectionTimeout() { return gConnectionTimeout; }
    /* Milliseconds. */
    static uint32_t getPutVerifyTimeout() { return gPutVerifyTimeout; }
    static bool isTrace() { return gTrace.load(std::memory_order_relaxed); }
    static void setTrace(bool on) { gTrace.store(on, std::memory_order_relaxed); }
    /* The server's verbose flag is the foundation library's stack-trace switch. */
    static bool isVerbose();
    static void setVerbose(bool on);

    /* Sets the total from "disk-usage", recalculating it when the file is missing, empty or 0. */
    static void loadDiskUsage() CS_EXCLUDES(gDiskUsageLock);
    /* Writes `value` as the whole content of "disk-usage" and remembers it as saved. */
    static void saveDiskUsage(uint64_t value) CS_EXCLUDES(gDiskUsageLock);
    /* Saves the total when it differs from the value saved last (0 included). */
    static void saveDiskUsageIfChanged() CS_EXCLUDES(gDiskUsageLock);
    /* Bytes in the tree under `path`; files lying directly in it count only with `countFiles`.
     * Symbolic links are neither entered nor counted. */
    static uint64_t getDiskUsage(const char *path, bool countFiles);
    /* Adjusts the total for a file that changed from `oldSize` to `newSize` bytes; never below 0. */
    static void updateDiskUsage(uint64_t oldSize, uint64_t newSize) CS_EXCLUDES(gDiskUsageLock);
    static uint64_t getDiskUsageTotal() CS_EXCLUDES(gDiskUsageLock);

private:
    friend class MERQProperties;

    static void setDiskUsageTotal(uint64_t value) CS_EXCLUDES(gDiskUsageLock);
    static uint64_t readDiskUsageFile(CSPath *path) CS_EXCLUDES(gDiskUsageLock);
    static void checkRequired();

    static char gServerPassword[PASSWORD_LENGTH + 1];
    static uint32_t gServerPort;
    static char gServerHost[HOST_MAX + 1];
    static char gRepositoryData[CS_PATH_MAX];
    static int32_t gPollInterval;
    static char gRepositoryName[REPOSITORY_NAME_MAX + 1];
    static uint64_t gRepositorySize;
    static char gRepositorySizeText[SIZE_TEXT_MAX + 1];
    static bool gStoreSpaceTitles;
    static int32_t gMaximumConnections;
    static int32_t gConnectionLimit;
    static uint32_t gConnectionTimeout;
    static uint32_t gPutVerifyTimeout;
    static std::atomic<bool> gTrace;

    static CSLock gDiskUsageLock;
    static uint64_t gDiskUsageTotal CS_GUARDED_BY(gDiskUsageLock);
    static bool gDiskUsageSaved CS_GUARDED_BY(gDiskUsageLock); /* false until a value is known on disk */
    static uint64_t gSavedDiskUsage CS_GUARDED_BY(gDiskUsageLock);
};

/* The configuration-file reader: validates and stores each parameter line. */
class MERQProperties : public CSProperties {
public:
    /* Takes over both strings; raises -14008 for a bad value or an unknown name. */
    void setProperty(CSString *name, CSString *value) override;

private:
    /* One handler per parameter; each validates the value and stores it. */
    static void setServerPassword(const char *value);
    static void setServerPort(const char *value);
    static void setServerHost(const char *value);
    static void setRepositoryData(const char *value);
    static void setPollInterval(const char *value);
    static void setRepositoryName(const char *value);
    static void setRepositorySize(const char *value);
    static void setStoreSpaceTitles(const char *value);
    static void setMaximumConnections(const char *value);
    static void setConnectionTimeout(const char *value);
    static void setPutVerifyTimeout(const char *value);
    static void setVerbose(const char *value);
    static void setTraceOn(const char *value);
};
