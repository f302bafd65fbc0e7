/*
 * Writes the process log, splitting each message at line feeds and giving every line start a
 * timestamp, a level tag and the thread's name through header(). lock() and unlock() build a
 * recursive lock from a plain mutex, an owner thread id and a count. This lets logf hold the lock
 * while it calls log, and lets a caller build one line from several pieces. Messages above the
 * maximum level are dropped before any locking.
 */
#include "CSLog.h"
#include "CSThread.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

/* The process's log: standard output, levels up to warnings. */
CSLog CSL(nullptr, CSLOG_WARNING);

namespace {
// CSLOG_NOTE and any level not listed here get the " [Note] " tag.
const char *levelTag(int32_t level) {
    switch (level) {
    case CSLOG_ERROR:
        return " [Error] ";
    case CSLOG_WARNING:
        return " [Warning] ";
    case CSLOG_TRACE:
        return " [Trace] ";
    default:
        return " [Note] ";
    }
}
} // namespace

CSLog::CSLog(FILE *stream, int32_t maxLevel) : myStream(stream), myMaxLevel(maxLevel) {
    pthread_mutex_init(&myMutex, nullptr);
}

CSLog::~CSLog() {
    pthread_mutex_destroy(&myMutex);
}

void CSLog::lock() {
    pthread_t self = pthread_self();
    // A thread that already holds the mutex only raises the count, so nested calls such as logf
    // calling log do not deadlock itself.
    if (pthread_equal(myOwner.load(std::memory_order_relaxed), self)) {
        myLockCount++;
        return;
    }
    pthread_mutex_lock(&myMutex);
    myOwner.store(self, std::memory_order_relaxed);
    myLockCount = 1;
}

void CSLog::unlock() {
    // Only the call that brings the count to zero releases the mutex; an unlock with the count
    // already zero does nothing.
    if (myLockCount > 0 && --myLockCount == 0) {
        myOwner.store(pthread_t{}, std::memory_order_relaxed);
        pthread_mutex_unlock(&myMutex);
    }
}

void CSLog::setStream(FILE *stream) {
    lock();
    // The old stream is flushed first, so its pending text is written out before later lines go to
    // the new stream.
    if (myStream)
        fflush(myStream);
    myStream = stream;
    unlock();
}

void CSLog::header(CSThread *thread, int32_t level) {
    char stamp[40];
    time_t now = time(nullptr);
    struct tm local;
    // When the time cannot be read, an error line is written and a placeholder stamp is used, so
    // the line still gets its tag.
    if (now == (time_t)-1 || !localtime_r(&now, &local)) {
        fprintf(stream(), "*** ERROR (%d): While getting time\n", errno);
        strcpy(stamp, "-- TIME? --");
    } else {
        strftime(stamp, sizeof(stamp), "%y%m%d %H:%M:%S", &local);
    }
    fputs(stamp, stream());
    fputs(levelTag(level), stream());
    if (thread) {
        const char *name = thread->getNameCString();
        if (name && *name)
            fprintf(stream(), "%s: ", name);
    }
}

void CSLog::log(CSThread *thread, int32_t level, const char *text) {
    if (level > myMaxLevel || !text)
        return;
    lock();
    while (*text) {
        // Only a line start gets a header, so text that continues an open line is not stamped
        // again.
        if (myAtLineStart) {
            myAtLineStart = false;
            header(thread, level);
        }
        const char *end = strchr(text, '\n');
        // Without a line feed the text is written as it is, and the line stays open for the next
        // call.
        if (!end) {
            fputs(text, stream());
            break;
        }
        // Writes the line together with its line feed, then flushes, so each finished line reaches
        // the stream at once.
        fwrite(text, 1, (size_t)(end - text) + 1, stream());
        fflush(stream());
        myAtLineStart = true;
        text = end + 1;
    }
    unlock();
}

void CSLog::logf(CSThread *thread, int32_t level, const char *format, ...) {
    if (level > myMaxLevel)
        return;
    char buffer[FORMAT_SIZE];
    lock();
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    // log takes the lock again, which only raises the count.
    log(thread, level, buffer);
    unlock();
}

void cs_log(int32_t level, const char *text) {
    CSL.log(CSThread::getSelf(), level, text);
}

void cs_logf(int32_t level, const char *format, ...) {
    char buffer[CSLog::FORMAT_SIZE];
    va_list args;
    va_start(args, format);
    // The text is formatted before the level is checked; log then drops it if the level is too
    // high.
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    CSL.log(CSThread::getSelf(), level, buffer);
}
