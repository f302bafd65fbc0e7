/*
 * Exercises the try_/catch_ frames, the release stack and the exception record of the calling
 * thread. catchOf wraps work in one frame and copies the record out. Tracked objects log their own
 * destruction, so the tests can see which pushed objects a throw releases and in what order.
 * Thrower notes the source lines of its enter_() calls and of its throw, so at() can rebuild the
 * expected context and stack trace. Later groups cover context formatting, the core error table,
 * message limits, OS errors and pending signals, foreign C++ exceptions and logging.
 */
#include "TestContext.h"
#include "TestSupport.h"

#include "CSException.h"
#include "CSLog.h"
#include "CSThread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

/* What a try frame saw, copied out of the thread's record. */
struct Caught {
    bool thrown = false;
    int32_t code = 0;
    std::string context;
    std::string message;
    std::string trace;
};

// Copies the record into owned strings inside the handler, so the result no longer depends on the
// thread's record once the frame has closed.
template <class F> Caught catchOf(F &&work) {
    Caught c;
    try_(a) {
        work();
    }
    catch_(a) {
        CSException &e = CSException::current();
        c = {true, e.getErrorCode(), e.getContext(), e.getMessage(), e.getStackTrace()};
    }
    return c;
}

/* Destruction order of released objects, newest first expected. */
static std::vector<std::string> gReleased;

class Tracked : public CSRefObject {
public:
    explicit Tracked(const char *name) : myName(name) {}
    // Appends the name on destruction, so gReleased shows which pushed objects were freed and in
    // which order.
    ~Tracked() override { gReleased.push_back(myName); }

private:
    std::string myName;
};

struct Thrower {
    // Each line is taken as __LINE__ + 1, which is the line of the following enter_() or throw;
    // trace entries carry the enter_() lines, and the context carries throwLine.
    static int line1, line2, line3, throwLine;

    static void level1() {
        line1 = __LINE__ + 1;
        enter_();
        push_(new Tracked("A"));
        level2();
    }
    static void level2() {
        line2 = __LINE__ + 1;
        enter_();
        push_(new Tracked("B"));
        level3();
    }
    static void level3() {
        line3 = __LINE__ + 1;
        enter_();
        push_(new Tracked("C"));
        throwLine = __LINE__ + 1;
        CSException::throwException(CS_CONTEXT, 4711, "deep failure");
    }
};
int Thrower::line1, Thrower::line2, Thrower::line3, Thrower::throwLine;

// Builds the "function(file:line)" text that the context and each trace line use.
static std::string at(const char *func, int line) {
    return std::string(func) + "(CSException_test.cpp:" + std::to_string(line) + ")";
}

class ThrowPath : public ::testing::Test {
protected:
    void SetUp() override { gReleased.clear(); }
    // The context of the thread that builds the fixture, which is the thread that runs the test
    // body.
    CSThreadContext *ctx = CSThreadContext::current();
};

TEST_F(ThrowPath, FillsRecordTraceAndUnwindsToTheCatchingFrame) {
    // Pushed before the frame opens, so the throw below must leave it alone; it is released by
    // hand at the end.
    push_(new Tracked("older"));
    int32_t top = ctx->getReleaseTop();
    int32_t depth = ctx->getCallDepth();
    int32_t jumps = ctx->getJumpDepth();

    Caught c = catchOf([] { Thrower::level1(); });

    ASSERT_TRUE(c.thrown);
    EXPECT_EQ(c.code, 4711);
    EXPECT_EQ(c.context, at("Thrower::level3", Thrower::throwLine));
    EXPECT_EQ(c.message, "deep failure");
    EXPECT_EQ(c.trace, at("Thrower::level3", Thrower::line3) + "\n" + at("Thrower::level2", Thrower::line2) +
                           "\n" + at("Thrower::level1", Thrower::line1) + "\n");
    // Objects pushed after the frame opened are freed newest first, and the release top, call
    // depth and jump depth all return to their values from before catchOf.
    EXPECT_EQ(gReleased, (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(ctx->getReleaseTop(), top);
    EXPECT_EQ(ctx->getCallDepth(), depth);
    EXPECT_EQ(ctx->getJumpDepth(), jumps);

    release_(older);
    EXPECT_EQ(gReleased.back(), "older");
}

TEST_F(ThrowPath, HandlerThatRethrowsReachesTheOuterFrameUnchanged) {
    int32_t top = ctx->getReleaseTop();
    bool innerHandled = false;
    Caught c = catchOf([&] {
        push_(new Tracked("outer"));
        try_(inner) {
            push_(new Tracked("inner"));
            CSException::throwException(CS_CONTEXT, -3, "rethrown");
        }
        catch_(inner) {
            innerHandled = true;
            /* The inner frame released only what was pushed inside it. */
            EXPECT_EQ(gReleased, std::vector<std::string>{"inner"});
            // throw_() passes the same record on to the outer frame, which then frees "outer"; the
            // ADD_FAILURE below checks that control never falls through.
            throw_();
        }
        ADD_FAILURE() << "control returned after a rethrow";
    });
    EXPECT_TRUE(innerHandled);
    EXPECT_EQ(c.code, -3);
    EXPECT_EQ(c.message, "rethrown");
    EXPECT_EQ(gReleased, (std::vector<std::string>{"inner", "outer"}));
    EXPECT_EQ(ctx->getReleaseTop(), top);
}

TEST_F(ThrowPath, BodyWithoutThrowSkipsTheHandlerAndClosesTheFrame) {
    int32_t jumps = ctx->getJumpDepth();
    bool handled = false;
    try_(a) {
        // Inside the body the open frame counts once on the jump depth; leaving the body without a
        // throw pops it again.
        EXPECT_EQ(ctx->getJumpDepth(), jumps + 1);
    }
    catch_(a) {
        handled = true;
    }
    EXPECT_FALSE(handled);
    EXPECT_EQ(ctx->getJumpDepth(), jumps);
}

/* Opens `remaining` nested frames; records the depth of the frame that caught. */
static void nest(int remaining, int32_t *caughtAt, int32_t *code) {
    if (remaining == 0)
        return;
    // Each level opens a frame before it recurses, so the depth grows by one per call until the
    // jump table is full.
    try_(a) {
        nest(remaining - 1, caughtAt, code);
    }
    catch_(a) {
        // The handler runs after its frame was popped, so the depth it reads is one below that
        // frame's depth, hence the + 1 recorded below.
        if (*caughtAt == 0) {
            *caughtAt = CSThreadContext::current()->getJumpDepth() + 1;
            *code = CSException::current().getErrorCode();
        }
    }
}

TEST_F(ThrowPath, TwentiethFrameOpensAndTheTwentyFirstThrowsToIt) {
    ASSERT_EQ(ctx->getJumpDepth(), 0);
    int32_t caughtAt = 0, code = 0;
    // With CS_JUMP_STACK_SIZE + 5 levels asked for, frames 1 to CS_JUMP_STACK_SIZE open. The next
    // try_ finds the table full and throws CS_ERR_JUMP_OVERFLOW into the last open frame, and the
    // deeper levels never run.
    nest(CS_JUMP_STACK_SIZE + 5, &caughtAt, &code);
    EXPECT_EQ(caughtAt, CS_JUMP_STACK_SIZE);
    EXPECT_EQ(code, CS_ERR_JUMP_OVERFLOW);
    // That handler swallows the error, so every outer frame ends normally and the depth falls back
    // to zero.
    EXPECT_EQ(ctx->getJumpDepth(), 0);
    EXPECT_EQ(CSException::current().getMessage(), std::string("Jump stack overflow"));
}

TEST_F(ThrowPath, CallStackDeeperThanItsTableKeepsCounting) {
    int32_t depth = ctx->getCallDepth();
    struct Deep {
        static void down(int n) {
            enter_();
            if (n == 0)
                CSException::throwException(CS_CONTEXT, 1, "bottom");
            if (n > 0)
                down(n - 1);
        }
    };
    // Deep::down(CS_CALL_STACK_SIZE + 20) makes CS_CALL_STACK_SIZE + 21 enter_() calls, more than
    // the call table records; the depth must still unwind exactly.
    Caught c = catchOf([] { Deep::down(CS_CALL_STACK_SIZE + 20); });
    EXPECT_EQ(c.code, 1);
    /* Only the recorded entries appear: one line each. */
    EXPECT_EQ(std::count(c.trace.begin(), c.trace.end(), '\n'), CS_CALL_STACK_SIZE);
    EXPECT_EQ(ctx->getCallDepth(), depth);
}

namespace {
int gHiddenLine;
void hiddenThrower() {
    gHiddenLine = __LINE__ + 1;
    CSException::throwException(CS_CONTEXT, 7, "hidden");
}
} // namespace

TEST(Context, FunctionInAnonymousNamespaceIsNamedPlainly) {
    Caught c = catchOf([] { hiddenThrower(); });
    // The anonymous namespace adds no prefix to the function name in the context.
    EXPECT_EQ(c.context, at("hiddenThrower", gHiddenLine));
}

TEST(Context, FormatVariants) {
    char text[CS_CONTEXT_SIZE];
    CSException::formatContext(text, sizeof(text), "int CSPath::newPath(const char *)", "/a/b\\CSPath.cpp",
                               12);
    EXPECT_STREQ(text, "CSPath::newPath(CSPath.cpp:12)");
    CSException::formatContext(text, sizeof(text), "static CSString *CSString::newString(const char *)",
                               "x/CSString.cpp", 0);
    EXPECT_STREQ(text, "CSString::newString(CSString.cpp)");
    CSException::formatContext(text, sizeof(text), "cs_malloc", nullptr, 5);
    EXPECT_STREQ(text, "cs_malloc()");
    CSException::formatContext(text, sizeof(text), nullptr, "dir/file.cpp", 9);
    EXPECT_STREQ(text, "file.cpp:9");

    std::string longName(400, 'n');
    // A 400-character name fills the buffer up to its terminator, which is CS_CONTEXT_SIZE - 1
    // characters.
    CSException::formatContext(text, sizeof(text), longName.c_str(), "f.cpp", 1);
    EXPECT_EQ(strlen(text), (size_t)CS_CONTEXT_SIZE - 1);
}

struct TableCase {
    int32_t code;
    const char *item;
    const char *message;
};

class CoreErrorTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(CoreErrorTable, MessageComesFromTheTable) {
    const TableCase &t = GetParam();
    // Codes in the table put the item into their text. The listed codes that have no text of their
    // own give "Unknown system error" followed by the number, and they ignore any item.
    Caught c = catchOf([&] { CSException::throwCoreError(CS_CONTEXT, t.code, t.item); });
    EXPECT_EQ(c.code, t.code);
    EXPECT_EQ(c.message, t.message);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, CoreErrorTable,
    ::testing::Values(TableCase{CS_ERR_UNKNOWN_HOST, "www.example", "Unknown host: www.example"},
                      TableCase{CS_ERR_NOT_IMPLEMENTED, "CSObject::getKey",
                                "Function CSObject::getKey not implemented"},
                      TableCase{-14015, nullptr, "Unknown system error -14015"},
                      TableCase{CS_ERR_GENERIC, "ignored", "Unknown system error -14008"},
                      TableCase{CS_ERR_EOF, "x", "Unknown system error -14001"},
                      TableCase{CS_ERR_ASSERTION, nullptr, "Unknown system error -14000"},
                      TableCase{CS_ERR_JUMP_OVERFLOW, nullptr, "Jump stack overflow"},
                      TableCase{CS_ERR_BAD_ADDRESS, "1.2.3", "Incorrect network address: 1.2.3"},
                      TableCase{CS_ERR_UNKNOWN_SERVICE, "smtp", "Unknown network service: smtp"},
                      TableCase{CS_ERR_UNKNOWN_METHOD, "BREW", "Unknown HTTP method: BREW"},
                      TableCase{CS_ERR_PORT_CLOSED, nullptr, "Listening port has been closed"},
                      TableCase{CS_ERR_RELEASE_OVERFLOW, nullptr, "Release stack overflow"},
                      TableCase{CS_ERR_BAD_FILE_TYPE, nullptr, "Incorrect file type"},
                      TableCase{CS_ERR_VERSION_MISMATCH, nullptr, "Incompatible file version"}));

TEST(CoreError, LongItemIsShortenedAndTheTextAfterItKept) {
    std::string item(1000, 'i');
    Caught c =
        catchOf([&] { CSException::throwCoreError(CS_CONTEXT, CS_ERR_NOT_IMPLEMENTED, item.c_str()); });
    // The message is cut to CS_MESSAGE_SIZE - 1 by shortening the item, so the text after the item
    // still ends the message, as the regex checks.
    EXPECT_EQ(c.message.size(), (size_t)CS_MESSAGE_SIZE - 1);
    EXPECT_THAT(c.message, MatchesRegex("Function i+ not implemented"));
}

TEST(Throws, AssertionEofAndFormattedMessages) {
    // Assertions get the prefix "Assertion failed: ", EOF errors quote the item, and
    // throwExceptionf formats printf-style.
    Caught a = catchOf([] { CSException::throwAssertion(CS_CONTEXT, "x > 0"); });
    EXPECT_EQ(a.code, CS_ERR_ASSERTION);
    EXPECT_EQ(a.message, "Assertion failed: x > 0");

    Caught e = catchOf([] { CSException::throwEOFError(CS_CONTEXT, "header"); });
    EXPECT_EQ(e.code, CS_ERR_EOF);
    EXPECT_EQ(e.message, "EOF encountered: 'header'");

    Caught f = catchOf([] { CSException::throwExceptionf(CS_CONTEXT, -25010, "space %d: %s", 12, "gone"); });
    EXPECT_EQ(f.code, -25010);
    EXPECT_EQ(f.message, "space 12: gone");
}

TEST(Throws, MessagesAreCutAt559Characters) {
    std::string longText(3000, 'm');
    Caught a = catchOf([&] { CSException::throwException(CS_CONTEXT, 1, longText.c_str()); });
    Caught b = catchOf([&] { CSException::throwExceptionf(CS_CONTEXT, 1, "%s", longText.c_str()); });
    Caught c = catchOf([&] { CSException::throwFileError(CS_CONTEXT, longText.c_str(), ENOENT); });
    Caught d = catchOf([&] { CSException::throwAssertion(CS_CONTEXT, longText.c_str()); });
    // Each throw path (plain, formatted, file and assertion) cuts the message to CS_MESSAGE_SIZE -
    // 1 characters.
    for (const Caught *x : {&a, &b, &c, &d})
        EXPECT_EQ(x->message.size(), (size_t)CS_MESSAGE_SIZE - 1);
    // The plain throw keeps the start of the text unchanged.
    EXPECT_EQ(a.message, longText.substr(0, CS_MESSAGE_SIZE - 1));
}

TEST(Throws, RethrowingTheCurrentMessageKeepsIt) {
    /* A handler may throw again with the record's own message and code. */
    Caught c = catchOf([] {
        try_(a) {
            CSException::throwException(CS_CONTEXT, 9, "original text");
        }
        catch_(a) {
            CSException &e = CSException::current();
            // The code and text come from the very record that this throw writes to, and the outer
            // frame still sees both unchanged.
            CSException::throwException(CS_CONTEXT, e.getErrorCode(), e.getMessage());
        }
    });
    EXPECT_EQ(c.code, 9);
    EXPECT_EQ(c.message, "original text");
}

TEST(OSError, TextIsTheSystemMessageWithTheNumber) {
    Caught c = catchOf([] { CSException::throwOSError(CS_CONTEXT, ENOENT); });
    EXPECT_EQ(c.code, ENOENT);
    // The system text for the number comes first, then the number in parentheses; file errors add
    // ": '<path>'" after that.
    EXPECT_EQ(c.message, "No such file or directory (2)");

    Caught f = catchOf([] { CSException::throwFileError(CS_CONTEXT, "/no/such/file", ENOENT); });
    EXPECT_EQ(f.code, ENOENT);
    EXPECT_EQ(f.message, "No such file or directory (2): '/no/such/file'");

    CSRef<CSString> path(CSString::newString("dir/x"));
    Caught s = catchOf([&] { CSException::throwFileError(CS_CONTEXT, path.get(), EACCES); });
    EXPECT_EQ(s.message, "Permission denied (13): 'dir/x'");

    char text[CS_MESSAGE_SIZE];
    // A number the system has no text for still yields text, followed by the number.
    CSException::osErrorText(123456, text, sizeof(text));
    EXPECT_STREQ(text, "Unknown error 123456 (123456)");
}

TEST(OSError, PendingSignalIsThrownInsteadUnlessDying) {
    CSThreadContext *ctx = CSThreadContext::current();
    // A pending signal takes the place of the next OS error: the code and message name the signal,
    // and the context names CSThread::throwSignal.
    ctx->setPendingSignal(15);
    Caught c = catchOf([] { CSException::throwOSError(CS_CONTEXT, EIO); });
    EXPECT_EQ(c.code, 15);
    EXPECT_EQ(c.message, "Unknown signal 15");
    EXPECT_THAT(c.context, ::testing::StartsWith("CSThread::throwSignal("));

    /* The signal was consumed: the next error is the error itself. */
    Caught again = catchOf([] { CSException::throwOSError(CS_CONTEXT, EIO); });
    EXPECT_EQ(again.code, EIO);

    ctx->setPendingSignal(15);
    // While the thread is dying, the pending signal is not thrown. Both settings are reset below,
    // so later tests on this thread start with no signal and not dying.
    ctx->myDying = true;
    Caught dying = catchOf([] { CSException::throwOSError(CS_CONTEXT, EIO); });
    ctx->myDying = false;
    ctx->setPendingSignal(0);
    EXPECT_EQ(dying.code, EIO);
}

TEST(ForeignException, BadAllocBecomesErrorTwelve) {
    gReleased.clear();
    CSThreadContext *ctx = CSThreadContext::current();
    int32_t top = ctx->getReleaseTop();
    Caught c = catchOf([] {
        enter_();
        push_(new Tracked("held"));
        // A std::bad_alloc that crosses the frame becomes error ENOMEM with the system text, and
        // the objects pushed inside the frame are still freed.
        throw std::bad_alloc();
    });
    EXPECT_EQ(c.code, ENOMEM);
    EXPECT_EQ(c.message, "Cannot allocate memory (12)");
    EXPECT_EQ(gReleased, std::vector<std::string>{"held"});
    EXPECT_EQ(ctx->getReleaseTop(), top);
}

TEST(ForeignException, OtherExceptionsBecomeAssertions) {
    // A std::runtime_error becomes an assertion error whose text carries what().
    Caught c = catchOf([] { throw std::runtime_error("bad state"); });
    EXPECT_EQ(c.code, CS_ERR_ASSERTION);
    EXPECT_EQ(c.message, "Assertion failed: bad state");
}

// Matches the log line prefix: six digits, a space, then hours, minutes and seconds.
static const char *const kStamp = "[0-9]{6} [0-9]{2}:[0-9]{2}:[0-9]{2}";

TEST(LogException, OneLineWithTheTraceSwitchOff) {
    Caught c = catchOf([] { Thrower::level1(); });
    ASSERT_TRUE(c.thrown);
    LogCapture log;
    // With verbose off, only one line is logged: the stamp, [Error], the throw's context and its
    // message.
    CSException::setVerbose(false);
    CSException::logException();
    std::string line = log.text();
    EXPECT_THAT(line, MatchesRegex(std::string(kStamp) +
                                   " \\[Error\\] Thrower::level3\\(CSException_test\\.cpp:[0-9]+\\)" +
                                   " deep failure\n"));
}

TEST(LogException, TraceFollowsWhenTheSwitchIsOn) {
    Caught c = catchOf([] { Thrower::level1(); });
    LogCapture log;
    CSException::setVerbose(true);
    CSException::logException();
    // Switched off again, so later tests see the setting that the one-line test uses.
    CSException::setVerbose(false);
    std::string text = log.text();
    // There is one line for the error plus one per trace entry (level3, level2 and level1), four
    // in all, and each trace line has its own [Error] prefix.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    EXPECT_THAT(text, HasSubstr("[Error] " + at("Thrower::level1", Thrower::line1) + "\n"));
}

TEST(LogException, ThrowWithoutContextIsLoggedAsUncaught) {
    LogCapture log;
    bool reachedCatch = false;
    // A bare std::thread has no try_ frame. The throw is therefore logged as "*** Uncaught error"
    // followed by the error line, and it then leaves as a C++ CSThrown exception that a plain
    // try/catch handles.
    std::thread bare([&] {
        try {
            CSException::throwException(CS_CONTEXT, 5, "no context here");
        } catch (const CSThrown &) {
            reachedCatch = true;
        }
    });
    bare.join();
    EXPECT_TRUE(reachedCatch);
    std::string text = log.text();
    EXPECT_THAT(text, MatchesRegex(std::string(kStamp) + " \\[Error\\] \\*\\*\\* Uncaught error\n" + kStamp +
                                   " \\[Error\\] .*\\(CSException_test\\.cpp:[0-9]+\\) no context here\n"));
}
