/*
 * The single message log of the process. Every line goes to standard output
 * (which the server redirects to its log file) as
 *     "%y%m%d %H:%M:%S" tag [thread name ": "] text
 * with the tags " [Note] ", " [Error] ", " [Warning] ", " [Trace] ". Text
 * without a line end leaves the line open, so a line can be built from pieces
 * under lock()/unlock(). Messages above the maximum level (2) are dropped.
 *
 * Thread-safety: one recursive lock serialises all writers; lines are flushed
 * one by one.
 */
#pragma once

#include "CSDefs.h"

#include <atomic>
#include <pthread.h>
#include <cstdio>

class CSThread;

enum : int32_t { CSLOG_NOTE = 0, CSLOG_ERROR = 1, CSLOG_WARNING = 2, CSLOG_TRACE = 3 };

class CSLog {
public:
    static constexpr size_t FORMAT_SIZE = 2000; /* logf buffer, terminator included */

    CSLog(FILE *stream, int32_t maxLevel);
    ~CSLog();

    void lock();
    void unlock();
    void log(CSThread *thread, int32_t level, const char *text);
    void logf(CSThread *thread, int32_t level, const char *format, ...) CS_PRINTF(4, 5);
    /* Writes to another stream (tests); null means standard output. */
    void setStream(FILE *stream);

private:
    void header(CSThread *thread, int32_t level);
    FILE *stream() const { return myStream ? myStream : stdout; }

    /* The stream and the line state are guarded by myMutex. */
    FILE *myStream; /* null: the current standard output */
    bool myAtLineStart = true;
    const int32_t myMaxLevel;
    /* Read by every thread that locks, so atomic; no thread is its own while it does not hold the lock. */
    std::atomic<pthread_t> myOwner{};
    int32_t myLockCount = 0; /* touched by the owner only */
    pthread_mutex_t myMutex;
};

extern CSLog CSL;

/* Shorthands for the calling thread (which may have no CSThread). */
void cs_log(int32_t level, const char *text);
void cs_logf(int32_t level, const char *format, ...) CS_PRINTF(2, 3);
