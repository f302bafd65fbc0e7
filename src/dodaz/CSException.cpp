/*
 * Keeps one error record per thread and raises it as a CSThrown C++ exception. The throw functions
 * format a message from the core error table, strerror_r or a format string. They store it with a
 * "Name(file:line)" context in the thread context's record, or in a thread-local fallback for a
 * thread without one, add a trace of the recorded call stack, and throw. A CSTryFrame remembers
 * the release-stack top and call depth on entry. caught() turns any C++ exception into the record
 * and undoes, in reverse order, every release entry pushed since the frame opened.
 */
#include "CSException.h"
#include "CSLog.h"
#include "CSMutex.h"
#include "CSThread.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

std::atomic<bool> CSException::gVerbose{false};
thread_local CSThreadContext *CSThreadContext::tlContext = nullptr;

namespace {

/* Table texts of the library's error codes. */
const char *coreErrorText(int32_t code) {
    // Templates carry a "%" placeholder that substitute() fills with the item; an unknown code
    // gives null.
    switch (code) {
    case CS_ERR_JUMP_OVERFLOW:
        return "Jump stack overflow";
    case CS_ERR_BAD_ADDRESS:
        return "Incorrect network address: %";
    case CS_ERR_UNKNOWN_SERVICE:
        return "Unknown network service: %";
    case CS_ERR_UNKNOWN_HOST:
        return "Unknown host: %";
    case CS_ERR_UNKNOWN_METHOD:
        return "Unknown HTTP method: %";
    case CS_ERR_PORT_CLOSED:
        return "Listening port has been closed";
    case CS_ERR_RELEASE_OVERFLOW:
        return "Release stack overflow";
    case CS_ERR_NOT_IMPLEMENTED:
        return "Function %s not implemented";
    case CS_ERR_BAD_FILE_TYPE:
        return "Incorrect file type";
    case CS_ERR_VERSION_MISMATCH:
        return "Incompatible file version";
    default:
        return nullptr;
    }
}

/* Puts `item` in place of the first "%s" of `text`, or else of its last "%"; the item is shortened so
   that the text after the placeholder still fits. */
void substitute(char *out, size_t size, const char *text, const char *item) {
    // "%s" is preferred; otherwise the last "%" is the placeholder, as in "Unknown host: %".
    const char *at = strstr(text, "%s");
    size_t skip = 2;
    if (!at) {
        at = strrchr(text, '%');
        skip = 1;
    }
    // With no placeholder or no item, the template is copied as it stands.
    if (!at || !item) {
        snprintf(out, size, "%s", text);
        return;
    }
    size_t head = (size_t)(at - text);
    size_t tail = strlen(at + skip);
    // room is what the item may take. For example, "Function %s not implemented" in a 64-byte
    // buffer has head 9 and tail 16, so the item is cut to 38 characters; if the fixed text alone
    // fills the buffer, room is 0.
    size_t room = size - 1 > head + tail ? size - 1 - head - tail : 0;
    snprintf(out, size, "%.*s%.*s%s", (int)head, text, (int)strnlen(item, room), item, at + skip);
}

/* Markers the compilers put in the names of functions in an anonymous namespace. */
const char *const kAnonymousMarkers[] = {"(anonymous namespace)::", "{anonymous}::"};

size_t anonymousMarkerAt(const char *p) {
    // Returns the marker's length when p starts with one, so the caller can step over it.
    for (const char *marker : kAnonymousMarkers) {
        size_t n = strlen(marker);
        if (strncmp(p, marker, n) == 0)
            return n;
    }
    return 0;
}

/* "static CSPath *CSPath::newPath(const char *)" -> "CSPath::newPath": the return type and the
   parameter list go, and so does an anonymous namespace, so that both compilers name it alike. */
void qualifiedName(char *name, size_t size, const char *func) {
    size_t n = 0;
    // Copies characters up to the first '(' and restarts at each blank, so only the last
    // blank-separated word survives; a leading '*' or '&' of a word is dropped, and the name is
    // cut to size - 1.
    for (const char *p = func; *p;) {
        if (size_t marker = anonymousMarkerAt(p)) {
            p += marker;
        } else if (*p == '(') {
            break;
        } else if (*p == ' ') {
            n = 0; /* what stood before a blank was the return type */
            p++;
        } else if (n == 0 && (*p == '*' || *p == '&')) {
            p++;
        } else {
            if (n + 1 < size)
                name[n++] = *p;
            p++;
        }
    }
    name[n] = 0;
}

// Keeps what follows the last '/' or '\\', so both separators work.
const char *baseName(const char *file) {
    const char *base = file;
    for (const char *p = file; *p; p++) {
        if (*p == '/' || *p == '\\')
            base = p + 1;
    }
    return base;
}

[[noreturn]] void raise(CSThreadContext *context) {
    if (!context) {
        /* No thread context: nobody holds a record, so log it here. */
        CSException::logException();
    }
    throw CSThrown{};
}

// Record for threads without a CSThreadContext, used by record() and logException() in that case.
thread_local CSException tlFallback;

CSException &record(CSThreadContext *context) {
    return context ? context->myException : tlFallback;
}

} // namespace

void CSException::formatContext(char *buffer, size_t size, const char *func, const char *file, int line) {
    if (size == 0)
        return;
    buffer[0] = 0;
    size_t used = 0;
    // append copies at most n characters, stops at a terminator or when one byte is left, and
    // re-terminates after every call so the buffer is always a string.
    auto append = [&](const char *text, size_t n) {
        while (n-- && *text && used + 1 < size)
            buffer[used++] = *text++;
        buffer[used] = 0;
    };
    if (func && *func) {
        char name[CS_CONTEXT_SIZE];
        qualifiedName(name, sizeof(name), func);
        append(name, strlen(name));
        if (!file) {
            append("()", 2);
            return;
        }
        append("(", 1);
    }
    if (file) {
        const char *base = baseName(file);
        append(base, strlen(base));
        if (line != 0) {
            char number[20];
            int n = snprintf(number, sizeof(number), ":%d", line);
            append(number, (size_t)n);
        }
    }
    if (func && *func)
        append(")", 1);
}

void CSException::osErrorText(int err, char *buffer, size_t size) {
    char text[CS_MESSAGE_SIZE];
    // The GNU strerror_r returns a pointer that may point at static text rather than the buffer,
    // so message is used, not text.
    const char *message = strerror_r(err, text, sizeof(text));
    if (!message || !*message) {
        snprintf(buffer, size, "Unknown OS error code %d", err);
        return;
    }
    size_t n = strlen(message);
    // Trailing newlines, carriage returns and periods are dropped, keeping at least one character:
    // "Bad thing.\n" with err 7 gives "Bad thing (7)".
    while (n > 1 && (message[n - 1] == '\n' || message[n - 1] == '\r' || message[n - 1] == '.'))
        n--;
    snprintf(buffer, size, "%.*s (%d)", (int)n, message, err);
}

void CSException::setException(const char *func, const char *file, int line, int32_t code,
                               const char *message) {
    myErrorCode = code;
    formatContext(myContext, sizeof(myContext), func, file, line);
    /* The message may be this record's own (a handler throwing again with it): copy through a buffer. */
    char text[CS_MESSAGE_SIZE];
    // The message goes through a local buffer first because it may be this record's own myMessage.
    snprintf(text, sizeof(text), "%s", message ? message : "");
    memcpy(myMessage, text, sizeof(text));
    // A new error starts without a trace; throwException builds one afterwards when it can.
    myStackTrace.setLength(0);
}

void CSException::copyFrom(const CSException &other) {
    myErrorCode = other.myErrorCode;
    memcpy(myContext, other.myContext, sizeof(myContext));
    memcpy(myMessage, other.myMessage, sizeof(myMessage));
    myStackTrace.setLength(0);
    // The other record's trace text is copied in, not shared.
    if (other.myStackTrace.length())
        myStackTrace.append(other.myStackTrace.data(), other.myStackTrace.length());
}

void CSException::finalize() {
    myStackTrace.clear();
}

const char *CSException::getStackTrace() {
    return myStackTrace.length() ? myStackTrace.getBuffer(true) : "";
}

void CSException::buildTrace(CSThreadContext *context) {
    myStackTrace.setLength(0);
    int32_t depth = context->myCallDepth;
    // The depth is capped at the array size; lines run from the innermost recorded call outwards,
    // one per frame.
    if (depth > CS_CALL_STACK_SIZE)
        depth = CS_CALL_STACK_SIZE;
    char line[CS_CONTEXT_SIZE];
    for (int32_t i = depth - 1; i >= 0; i--) {
        const CSThreadContext::CallEntry &entry = context->myCallStack[i];
        formatContext(line, sizeof(line), entry.func, entry.file, entry.line);
        myStackTrace.append(line);
        myStackTrace.append('\n');
    }
}

void CSException::log(CSThread *thread) {
    // The logger lock is held across all lines so that another thread's output cannot fall between
    // them; the trace is added only in verbose mode.
    CSL.lock();
    CSL.log(thread, CSLOG_ERROR, myContext);
    CSL.log(thread, CSLOG_ERROR, " ");
    CSL.log(thread, CSLOG_ERROR, myMessage);
    CSL.log(thread, CSLOG_ERROR, "\n");
    if (isVerbose() && myStackTrace.length())
        CSL.log(thread, CSLOG_ERROR, getStackTrace());
    CSL.unlock();
}

CSException &CSException::current() {
    return record(CSThreadContext::current());
}

void CSThreadContext::checkSignal() {
    // A dying thread takes no more signals; exchange(0) consumes the pending one so that it is
    // raised once.
    if (myDying)
        return;
    int32_t sig = myPendingSignal.exchange(0);
    if (sig)
        CSThread::throwSignal(sig);
}

void CSException::throwException(const char *func, const char *file, int line, int32_t code,
                                 const char *message) {
    CSThreadContext *context = CSThreadContext::current();
    // The record is filled before the throw, and a trace is built only when a thread context
    // exists.
    record(context).setException(func, file, line, code, message);
    if (context)
        context->myException.buildTrace(context);
    raise(context);
}

void CSException::throwExceptionf(const char *func, const char *file, int line, int32_t code,
                                  const char *format, ...) {
    char message[CS_MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    throwException(func, file, line, code, message);
}

void CSException::throwAssertion(const char *func, const char *file, int line, const char *text) {
    char message[CS_MESSAGE_SIZE];
    snprintf(message, sizeof(message), "Assertion failed: %s", text);
    throwException(func, file, line, CS_ERR_ASSERTION, message);
}

void CSException::throwCoreError(const char *func, const char *file, int line, int32_t code,
                                 const char *item) {
    char message[CS_MESSAGE_SIZE];
    const char *text = coreErrorText(code);
    if (!text)
        snprintf(message, sizeof(message), "Unknown system error %d", code);
    else
        substitute(message, sizeof(message), text, item);
    throwException(func, file, line, code, message);
}

void CSException::throwOSError(const char *func, const char *file, int line, int err) {
    // A pending signal is checked before this error is recorded; the file and EOF errors below do
    // the same.
    if (CSThreadContext *context = CSThreadContext::current())
        context->checkSignal();
    char message[CS_MESSAGE_SIZE];
    osErrorText(err, message, sizeof(message));
    throwException(func, file, line, err, message);
}

void CSException::throwFileError(const char *func, const char *file, int line, const char *path, int err) {
    if (CSThreadContext *context = CSThreadContext::current())
        context->checkSignal();
    char text[CS_MESSAGE_SIZE];
    char message[2 * CS_MESSAGE_SIZE]; /* cut to the record's size when stored */
    osErrorText(err, text, sizeof(text));
    snprintf(message, sizeof(message), "%s: '%s'", text, path ? path : "");
    throwException(func, file, line, err, message);
}

void CSException::throwFileError(const char *func, const char *file, int line, CSString *path, int err) {
    throwFileError(func, file, line, path ? path->getCString() : "", err);
}

void CSException::throwEOFError(const char *func, const char *file, int line, const char *text) {
    if (CSThreadContext *context = CSThreadContext::current())
        context->checkSignal();
    char message[CS_MESSAGE_SIZE];
    snprintf(message, sizeof(message), "EOF encountered: '%s'", text ? text : "");
    throwException(func, file, line, CS_ERR_EOF, message);
}

void CSException::rethrow() {
    // Throws again with the record as it stands, for a handler that caught and inspected it.
    throw CSThrown{};
}

void CSException::logException() {
    CSThreadContext *context = CSThreadContext::current();
    // With a context, its own record is logged; otherwise the thread-local fallback is logged
    // after an "Uncaught error" line.
    if (context) {
        context->myException.log(CSThread::getSelf());
        return;
    }
    CSL.lock();
    CSL.log(nullptr, CSLOG_ERROR, "*** Uncaught error\n");
    tlFallback.log(nullptr);
    CSL.unlock();
}

void CSException::logOSError(const char *func, const char *file, int line, int err) {
    // Logs through a local record, so the thread's own record and any error in flight stay
    // untouched, and nothing is thrown.
    CSException rec;
    char message[CS_MESSAGE_SIZE];
    osErrorText(err, message, sizeof(message));
    rec.setException(func, file, line, err, message);
    rec.log(CSThread::getSelf());
}

CSThreadContext::~CSThreadContext() {
    // Releases every entry still on the release stack when the thread context goes away.
    unwindTo(0);
}

void CSThreadContext::push(const char *func, const char *file, int line, CSReleaseKind kind, void *pointer) {
    // An overflow throws before the entry is stored, so the pointer is never registered for
    // release.
    if (myReleaseTop >= CS_RELEASE_STACK_SIZE)
        CSException::throwCoreError(func, file, line, CS_ERR_RELEASE_OVERFLOW);
    myReleaseStack[myReleaseTop++] = {kind, pointer};
}

void CSThreadContext::pop() {
    // Drops the top entry without cleaning it up; releaseTopEntry() is the form that cleans up.
    if (myReleaseTop > 0)
        myReleaseTop--;
}

/* Lock entries are taken and dropped at run time, out of reach of the static lock analysis. */
static void cleanUp(const CSThreadContext::ReleaseEntry &entry) CS_NO_THREAD_SAFETY_ANALYSIS {
    if (!entry.pointer)
        return;
    switch (entry.kind) {
    case CSReleaseKind::Object:
        static_cast<CSObject *>(entry.pointer)->release();
        break;
    case CSReleaseKind::Lock:
        static_cast<CSMutex *>(entry.pointer)->unlock();
        break;
    case CSReleaseKind::Block:
        free(entry.pointer);
        break;
    // The entry points at a variable that holds an object pointer; it is read at cleanup time, so
    // a variable later set to another object or to null is honoured.
    case CSReleaseKind::Reference:
        if (CSObject *obj = *static_cast<CSObject **>(entry.pointer))
            obj->release();
        break;
    }
}

void CSThreadContext::releaseTopEntry() {
    if (myReleaseTop > 0)
        cleanUp(myReleaseStack[--myReleaseTop]);
}

void CSThreadContext::unwindTo(int32_t mark) {
    // Entries are cleaned in reverse order of pushing, down to but not including mark.
    while (myReleaseTop > mark)
        cleanUp(myReleaseStack[--myReleaseTop]);
}

CSTryFrame::CSTryFrame(const char *func, const char *file, int line) : myContext(CSThreadContext::current()) {
    // Without a thread context the frame stays inert: nothing is recorded, and close() and
    // caught() skip the unwinding.
    if (!myContext)
        return;
    if (myContext->myJumpDepth < 0 || myContext->myJumpDepth >= CS_JUMP_STACK_SIZE)
        CSException::throwCoreError(func, file, line, CS_ERR_JUMP_OVERFLOW);
    // The frame records where the release stack and the call stack stood, for caught() to return
    // to.
    myContext->myJumpStack[myContext->myJumpDepth++] = {myContext->myReleaseTop, myContext->myCallDepth};
    myOpen = true;
}

// Normal exit from the guarded block: the frame is popped and nothing is released.
void CSTryFrame::close() {
    if (myOpen) {
        myContext->myJumpDepth--;
        myOpen = false;
    }
}

void CSTryFrame::caught() {
    myCaught = true;
    CSException &rec = record(myContext);
    // Must run inside a catch handler, because the bare throw rethrows the exception being handled
    // to sort it by type. A CSThrown already has its record; a bad_alloc becomes ENOMEM, and any
    // other exception becomes an assertion failure.
    try {
        throw;
    } catch (const CSThrown &) {
    } catch (const std::bad_alloc &) {
        char message[CS_MESSAGE_SIZE];
        CSException::osErrorText(ENOMEM, message, sizeof(message));
        rec.setException("cs_malloc", __FILE__, __LINE__, ENOMEM, message);
    } catch (const std::exception &e) {
        char message[CS_MESSAGE_SIZE];
        snprintf(message, sizeof(message), "Assertion failed: %s", e.what());
        rec.setException(CS_CONTEXT, CS_ERR_ASSERTION, message);
    } catch (...) {
        rec.setException(CS_CONTEXT, CS_ERR_ASSERTION, "Assertion failed: unknown C++ exception");
    }
    if (!myOpen)
        return;
    // Pops the frame, puts the call depth back and releases everything pushed since the frame
    // opened; an object and then a lock pushed inside the try are released lock first.
    const CSThreadContext::JumpFrame &frame = myContext->myJumpStack[myContext->myJumpDepth - 1];
    myContext->myJumpDepth--;
    myOpen = false;
    myContext->myCallDepth = frame.callDepth;
    myContext->unwindTo(frame.releaseMark);
}

void cs_push_(const char *func, const char *file, int line, CSReleaseKind kind, void *pointer) {
    CSThreadContext *context = CSThreadContext::current();
    // Push and lock need a thread context; pop and release do nothing without one.
    CSASSERT(context != nullptr);
    context->push(func, file, line, kind, pointer);
}

void cs_pop_() {
    if (CSThreadContext *context = CSThreadContext::current())
        context->pop();
}

void cs_release_() {
    if (CSThreadContext *context = CSThreadContext::current())
        context->releaseTopEntry();
}

void cs_lock_(const char *func, const char *file, int line, CSMutex *mutex) CS_NO_THREAD_SAFETY_ANALYSIS {
    CSThreadContext *context = CSThreadContext::current();
    CSASSERT(context != nullptr);
    // Room is checked before locking, so an overflow never leaves the mutex held without an entry
    // that would unlock it.
    if (context->getReleaseTop() >= CS_RELEASE_STACK_SIZE)
        CSException::throwCoreError(func, file, line, CS_ERR_RELEASE_OVERFLOW);
    mutex->lock();
    context->push(func, file, line, CSReleaseKind::Lock, mutex);
}
