/*
 * Exceptions, the per-thread context that carries them, and the try frames.
 *
 * A throw fills the calling thread's CSException record (code, context,
 * message, stack trace) and then throws the C++ object CSThrown, which carries
 * nothing: the record is the exception. A try frame (try_/catch_) is a C++ try
 * whose frame object remembers the release-stack mark and the call depth; when
 * it catches, it restores the call depth and releases, newest first, every
 * reference pushed on the release stack since it was opened. Foreign C++
 * exceptions (std::bad_alloc ...) are turned into a record when caught.
 *
 *     try_(a) {
 *         work();
 *     }
 *     catch_(a) {
 *         if (CSException::current().getErrorCode() != ENOENT)
 *             throw_();
 *     }
 *
 * enter_() at the top of an operation records it on the call stack, so the
 * trace of an exception names the operations that were active.
 *
 * Thread-safety: the context belongs to its thread; only the pending signal is
 * written by other threads (atomically).
 */
#pragma once

#include "CSDefs.h"
#include "CSString.h"

#include <atomic>

/* Error codes of the foundation library. */
enum : int32_t {
    CS_ERR_ASSERTION = -14000,
    CS_ERR_EOF = -14001,
    CS_ERR_JUMP_OVERFLOW = -14002,
    CS_ERR_BAD_ADDRESS = -14003,
    CS_ERR_UNKNOWN_SERVICE = -14004,
    CS_ERR_UNKNOWN_HOST = -14005,
    CS_ERR_UNKNOWN_METHOD = -14006,
    CS_ERR_PORT_CLOSED = -14007,
    CS_ERR_GENERIC = -14008,
    CS_ERR_RELEASE_OVERFLOW = -14009,
    CS_ERR_NOT_IMPLEMENTED = -14010,
    CS_ERR_BAD_FILE_TYPE = -14011,
    CS_ERR_VERSION_MISMATCH = -14012,
    CS_ERR_BAD_HTTP_HEADER = -14014,
    CS_ERR_NOT_SUPPORTED = -14018,
    CS_ERR_POST_INCOMPLETE = -14019,
    CS_ERR_RECEIVE_TIMEOUT = -14020,
};

constexpr int CS_CONTEXT_SIZE = 300;      /* context text, terminator included */
constexpr int CS_MESSAGE_SIZE = 560;      /* message text, terminator included */
constexpr int CS_CALL_STACK_SIZE = 100;   /* recorded operations per thread */
constexpr int CS_JUMP_STACK_SIZE = 20;    /* nested try frames per thread */
constexpr int CS_RELEASE_STACK_SIZE = 200; /* release-stack entries per thread */

/* The source position of the code that names it. */
#define CS_CONTEXT __PRETTY_FUNCTION__, __FILE__, __LINE__

class CSThread;
class CSThreadContext;

/* The C++ exception object thrown by every throw; the record is in the thread. */
struct CSThrown {};

class CSException : public CSStaticObject {
public:
    CSException() = default;

    int32_t getErrorCode() const { return myErrorCode; }
    const char *getContext() const { return myContext; }
    const char *getMessage() const { return myMessage; }
    const char *getStackTrace();

    /* Fills the record without throwing (no trace). */
    void setException(const char *func, const char *file, int line, int32_t code, const char *message);
    void setErrorCode(int32_t code) { myErrorCode = code; }
    void copyFrom(const CSException &other);
    void finalize() override;

    /* Writes the record to the log at error level as one unit. */
    void log(CSThread *thread);

    /* The calling thread's current exception; requires a context. */
    static CSException &current();

    [[noreturn]] static void throwException(const char *func, const char *file, int line, int32_t code,
                                            const char *message);
    [[noreturn]] static void throwExceptionf(const char *func, const char *file, int line, int32_t code,
                                             const char *format, ...) CS_PRINTF(5, 6);
    [[noreturn]] static void throwAssertion(const char *func, const char *file, int line, const char *text);
    [[noreturn]] static void throwCoreError(const char *func, const char *file, int line, int32_t code,
                                            const char *item = nullptr);
    [[noreturn]] static void throwOSError(const char *func, const char *file, int line, int err);
    [[noreturn]] static void throwFileError(const char *func, const char *file, int line, const char *path,
                                            int err);
    [[noreturn]] static void throwFileError(const char *func, const char *file, int line, CSString *path,
                                            int err);
    [[noreturn]] static void throwEOFError(const char *func, const char *file, int line, const char *text);
    /* Throws the calling thread's current exception again, unchanged. */
    [[noreturn]] static void rethrow();

    /* Logs the calling thread's exception (or a record without context). */
    static void logException();
    /* Logs an operating-system error without throwing. */
    static void logOSError(const char *func, const char *file, int line, int err);

    /* The stack-trace switch: logged exceptions carry their trace when on. */
    static void setVerbose(bool on) { gVerbose.store(on, std::memory_order_relaxed); }
    static bool isVerbose() { return gVerbose.load(std::memory_order_relaxed); }

    /* "<message> (<errno>)" for an operating-system error number. */
    static void osErrorText(int err, char *buffer, size_t size);
    /* Formats a context text: "Class::method(file.cpp:line)". */
    static void formatContext(char *buffer, size_t size, const char *func, const char *file, int line);

private:
    friend class CSThreadContext;
    void buildTrace(CSThreadContext *context);

    int32_t myErrorCode = 0;
    char myContext[CS_CONTEXT_SIZE] = "";
    char myMessage[CS_MESSAGE_SIZE] = "";
    CSStringBuffer myStackTrace;

    static std::atomic<bool> gVerbose;
};

/* What the unwinding of a release-stack entry does. */
enum class CSReleaseKind : uint8_t { Object, Lock, Block, Reference };

class CSMutex;

/* The per-thread context: exception record, call, jump and release stacks. */
class CSThreadContext {
public:
    struct CallEntry {
        const char *func;
        const char *file;
        int32_t line;
    };
    struct JumpFrame {
        int32_t releaseMark;
        int32_t callDepth;
    };
    struct ReleaseEntry {
        CSReleaseKind kind;
        void *pointer;
    };

    CSThreadContext() = default;
    virtual ~CSThreadContext();

    /* The context bound to the calling thread, or null. */
    static CSThreadContext *current() { return tlContext; }
    static void bind(CSThreadContext *context) { tlContext = context; }

    /* Release stack. */
    void push(const char *func, const char *file, int line, CSReleaseKind kind, void *pointer);
    void pop();
    void releaseTopEntry();
    void unwindTo(int32_t mark);
    int32_t getReleaseTop() const { return myReleaseTop; }

    int32_t getCallDepth() const { return myCallDepth; }
    int32_t getJumpDepth() const { return myJumpDepth; }

    /* A signal recorded for this thread, thrown at its next check. */
    void setPendingSignal(int32_t sig) { myPendingSignal.store(sig); }
    /* Throws a pending signal unless the thread is dying. */
    void checkSignal();

    CSException myException;
    bool myDying = false;

private:
    friend class CSCallFrame;
    friend class CSTryFrame;
    friend class CSException;

    std::atomic<int32_t> myPendingSignal{0};
    int32_t myCallDepth = 0;
    CallEntry myCallStack[CS_CALL_STACK_SIZE] = {};
    int32_t myJumpDepth = 0;
    JumpFrame myJumpStack[CS_JUMP_STACK_SIZE] = {};
    int32_t myReleaseTop = 0;
    ReleaseEntry myReleaseStack[CS_RELEASE_STACK_SIZE] = {};

    static thread_local CSThreadContext *tlContext;
};

/* Records one operation on the call stack for its lifetime. */
class CSCallFrame {
public:
    CSCallFrame(const char *func, const char *file, int line) : myContext(CSThreadContext::current()) {
        if (myContext) {
            myDepth = myContext->myCallDepth++;
            if (myDepth >= 0 && myDepth < CS_CALL_STACK_SIZE)
                myContext->myCallStack[myDepth] = {func, file, line};
        }
    }
    ~CSCallFrame() {
        if (myContext)
            myContext->myCallDepth = myDepth;
    }
    CSCallFrame(const CSCallFrame &) = delete;
    CSCallFrame &operator=(const CSCallFrame &) = delete;

private:
    CSThreadContext *myContext;
    int32_t myDepth = 0;
};

/* One try frame; see try_/catch_ above. */
class CSTryFrame {
public:
    CSTryFrame(const char *func, const char *file, int line);
    ~CSTryFrame() { close(); }
    CSTryFrame(const CSTryFrame &) = delete;
    CSTryFrame &operator=(const CSTryFrame &) = delete;

    /* Called inside the C++ catch block. */
    void caught();
    /* Closes the frame when the body finished; true when it caught a throw. */
    bool finish() {
        close();
        return myCaught;
    }

private:
    void close();

    CSThreadContext *myContext;
    bool myOpen = false;
    bool myCaught = false;
};

#define enter_() CSCallFrame cs_call_frame_(CS_CONTEXT)
#define try_(f)                                                                                              \
    CSTryFrame f(CS_CONTEXT);                                                                               \
    try
#define catch_(f)                                                                                            \
    catch (...) {                                                                                            \
        f.caught();                                                                                          \
    }                                                                                                        \
    if (f.finish())
#define throw_() CSException::rethrow()

/* Release-stack operations of the calling thread (see CSObject.h for CSRef). */
void cs_push_(const char *func, const char *file, int line, CSReleaseKind kind, void *pointer);
void cs_pop_();
void cs_release_();
void cs_lock_(const char *func, const char *file, int line, CSMutex *mutex);

#define push_(obj) cs_push_(CS_CONTEXT, CSReleaseKind::Object, static_cast<CSObject *>(obj))
#define push_ref_(var) cs_push_(CS_CONTEXT, CSReleaseKind::Reference, &(var))
#define push_block_(ptr) cs_push_(CS_CONTEXT, CSReleaseKind::Block, (ptr))
#define pop_(obj) cs_pop_()
#define release_(obj) cs_release_()
#define lock_(mutex) cs_lock_(CS_CONTEXT, (mutex))
#define unlock_(mutex) cs_release_()

#define CSASSERT(cond)                                                                                       \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            CSException::throwAssertion(CS_CONTEXT, #cond);                                                  \
    } while (0)
