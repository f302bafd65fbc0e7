/*
 * Exercises the object and cleanup model. A plain `CSObject` rejects retain and every key and link
 * call; a `CSRefObject` is destroyed at its last release; a `CSStaticObject` is finalized rather
 * than freed. `CSRef` holders release at scope end, and the thread's release stack, filled by
 * `push_`, `push_ref_`, `push_block_` and `lock_`, is unwound when an exception leaves a `try_`
 * block. `Named` logs destruction order into `gDied`, which each `ObjectTest` clears in `SetUp`.
 * `catchOf` turns a thrown `CSException` into a `Caught` value for comparison.
 */
#include "TestContext.h"

#include "CSException.h"
#include "CSMemory.h"
#include "CSMutex.h"
#include "CSObject.h"
#include "CSString.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using ::testing::StartsWith;

namespace {

/* Names of released objects in the order they died. */
std::vector<std::string> gDied;

class Named : public CSRefObject {
public:
    explicit Named(std::string name) : myName(std::move(name)) {}
    // Appending the name on destruction lets tests check both which objects died and in what
    // order.
    ~Named() override { gDied.push_back(myName); }

private:
    std::string myName;
};

class Embedded : public CSStaticObject {
public:
    // Counts calls, so the test can see how many releases reached `finalize`.
    void finalize() override { myFinalized++; }
    int myFinalized = 0;
};

/* A mutex that counts what is done to it. */
class CountingMutex : public CSMutex {
public:
    // Counts each call, then forwards to the real mutex, so lock and unlock still work.
    void lock() override CS_NO_THREAD_SAFETY_ANALYSIS {
        myLocks++;
        CSMutex::lock();
    }
    void unlock() override CS_NO_THREAD_SAFETY_ANALYSIS {
        myUnlocks++;
        CSMutex::unlock();
    }
    int myLocks = 0;
    int myUnlocks = 0;
};

struct Caught {
    bool thrown = false;
    int32_t code = 0;
    std::string context;
    std::string message;
};

// Runs `work` under `try_`/`catch_`; on an exception, copies its code, context and message from
// `CSException::current()`. If nothing is thrown, `thrown` stays false and the other fields keep
// their defaults.
Caught catchOf(const std::function<void()> &work) {
    Caught c;
    try_(a) {
        work();
    }
    catch_(a) {
        CSException &e = CSException::current();
        c = {true, e.getErrorCode(), e.getContext(), e.getMessage()};
    }
    return c;
}

} // namespace

class ObjectTest : public ::testing::Test {
protected:
    void SetUp() override { gDied.clear(); }
    // The calling thread's context; its release top is read before and after a test to prove
    // unwinding restores it.
    CSThreadContext *ctx = CSThreadContext::current();
};

// Retaining a plain object raises an assertion whose context begins with the method and source
// file.
TEST_F(ObjectTest, PlainObjectCannotBeRetained) {
    CSObject *plain = new CSObject();
    Caught c = catchOf([&] { plain->retain(); });
    plain->release();
    EXPECT_EQ(c.code, CS_ERR_ASSERTION);
    EXPECT_EQ(c.message, "Assertion failed: Non-referenced object cannot be referenced");
    EXPECT_THAT(c.context, StartsWith("CSObject::retain(CSObject.cpp:"));
}

// Every key and hash/list link slot of the base class throws not-implemented, with a message and
// context naming that function.
TEST_F(ObjectTest, KeyAndLinkSlotsAreNotImplemented) {
    CSObject plain;
    const struct {
        const char *name;
        std::function<void()> call;
    } slots[] = {
        {"CSObject::getKey", [&] { plain.getKey(); }},
        {"CSObject::compareKey", [&] { plain.compareKey(nullptr); }},
        {"CSObject::hashKey", [&] { plain.hashKey(); }},
        {"CSObject::getHashLink", [&] { plain.getHashLink(); }},
        {"CSObject::setHashLink", [&] { plain.setHashLink(nullptr); }},
        {"CSObject::getNextLink", [&] { plain.getNextLink(); }},
        {"CSObject::getPrevLink", [&] { plain.getPrevLink(); }},
        {"CSObject::setNextLink", [&] { plain.setNextLink(nullptr); }},
        {"CSObject::setPrevLink", [&] { plain.setPrevLink(nullptr); }},
    };
    for (const auto &slot : slots) {
        Caught c = catchOf(slot.call);
        EXPECT_EQ(c.code, CS_ERR_NOT_IMPLEMENTED) << slot.name;
        EXPECT_EQ(c.message, std::string("Function ") + slot.name + " not implemented");
        EXPECT_THAT(c.context, StartsWith(std::string(slot.name) + "(CSObject.cpp:"));
    }
}

// A new object starts at count 1 and is destroyed only by the release that brings the count to 0.
TEST_F(ObjectTest, RefObjectLivesUntilItsLastRelease) {
    Named *obj = new Named("shared");
    EXPECT_EQ(obj->getRetainCount(), 1u);
    obj->retain();
    EXPECT_EQ(obj->getRetainCount(), 2u);
    obj->release();
    EXPECT_TRUE(gDied.empty());
    obj->release();
    EXPECT_EQ(gDied, std::vector<std::string>{"shared"});
}

/* Retains itself while being destroyed, when its count is already 0. */
class Resurrector : public CSRefObject {
public:
    explicit Resurrector(Caught *seen) : mySeen(seen) {}
    // By now the count is 0, so `retain` throws; catching it inside the destructor keeps the
    // exception from leaving it.
    ~Resurrector() override {
        *mySeen = catchOf([this] { retain(); });
    }

private:
    Caught *mySeen;
};

TEST_F(ObjectTest, RetainOfAFreedObjectIsRefused) {
    Caught seen;
    (new Resurrector(&seen))->release();
    EXPECT_EQ(seen.code, CS_ERR_ASSERTION);
    EXPECT_EQ(seen.message, "Assertion failed: Freed object being retained.");
    EXPECT_THAT(seen.context, StartsWith("CSRefObject::retain("));
}

// One retain and two releases give two `finalize` calls, and the stack-allocated object is never
// deleted.
TEST_F(ObjectTest, StaticObjectIsFinalizedNotFreed) {
    Embedded member;
    member.retain();
    member.release();
    member.release();
    EXPECT_EQ(member.myFinalized, 2);
}

// Releasing the static buffer frees its storage, leaving zero length and capacity and a null data
// pointer, yet appending works again afterwards.
TEST_F(ObjectTest, ReleasedStaticStringBufferIsEmptiedAndStaysUsable) {
    CSStaticStringBuffer buffer;
    buffer.append("some text");
    buffer.release();
    EXPECT_EQ(buffer.length(), 0u);
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_EQ(buffer.data(), nullptr);
    buffer.append("again");
    EXPECT_STREQ(buffer.getBuffer(true), "again");
}

TEST_F(ObjectTest, RefReleasesAtScopeEndAndWhenAnExceptionPasses) {
    { CSRef<Named> ref(new Named("scoped")); }
    Caught c = catchOf([] {
        CSRef<Named> ref(new Named("thrown"));
        CSException::throwException(CS_CONTEXT, 1, "x");
    });
    EXPECT_TRUE(c.thrown);
    EXPECT_EQ(gDied, (std::vector<std::string>{"scoped", "thrown"}));

    CSRef<Named> keeper(new Named("kept"));
    // `detach` hands out the reference without releasing and empties `keeper`. `retained()` adds a
    // second reference to `"other"`, so `reset` drops one and the object survives until `extra` is
    // released.
    Named *handed = keeper.detach();
    EXPECT_FALSE(keeper);
    CSRef<Named> other(new Named("other"));
    Named *extra = other.retained();
    other.reset(handed);
    EXPECT_EQ(gDied.size(), 2u);
    extra->release();
    EXPECT_EQ(gDied.back(), "other");
}

class ReleaseStack : public ObjectTest {};

TEST_F(ReleaseStack, EntriesAreCleanedUpByKindNewestFirst) {
    int32_t top = ctx->getReleaseTop();
    CountingMutex mutex;
    CSObject *variable = new Named("first value");
    Caught c = catchOf([&] {
        push_(new Named("object"));
        push_block_(cs_malloc(64));
        lock_(&mutex);
        push_ref_(variable);
        // A null entry is accepted and releases nothing on unwinding.
        push_(static_cast<CSObject *>(nullptr));
        /* The variable's object at unwinding time is what gets released. */
        variable->release();
        variable = new Named("second value");
        CSException::throwException(CS_CONTEXT, 1, "unwind");
    });
    EXPECT_TRUE(c.thrown);
    // `"first value"` died from the direct release before the throw. Unwinding then goes newest
    // first: the null entry, the variable's current object `"second value"`, the mutex unlock, the
    // freed block, and finally `"object"`.
    EXPECT_EQ(gDied, (std::vector<std::string>{"first value", "second value", "object"}));
    EXPECT_EQ(mutex.myLocks, 1);
    EXPECT_EQ(mutex.myUnlocks, 1);
    EXPECT_EQ(ctx->getReleaseTop(), top);
}

TEST_F(ReleaseStack, NulledReferenceVariableReleasesNothing) {
    CSObject *variable = new Named("taken");
    Caught c = catchOf([&] {
        // The variable is read at unwind time, so after it is nulled nothing is released, and only
        // the direct release destroys `"taken"`.
        push_ref_(variable);
        CSObject *taken = variable;
        variable = nullptr;
        taken->release();
        CSException::throwException(CS_CONTEXT, 1, "unwind");
    });
    EXPECT_EQ(gDied, std::vector<std::string>{"taken"});
}

TEST_F(ReleaseStack, PopKeepsAndReleaseCleansUp) {
    int32_t top = ctx->getReleaseTop();
    Named *kept = new Named("kept");
    push_(kept);
    // `pop_` removes the top entry without releasing it, while `release_` removes it and releases
    // it; `unlock_` removes the lock entry and unlocks once.
    pop_(kept);
    EXPECT_TRUE(gDied.empty());
    push_(new Named("dropped"));
    release_(dropped);
    EXPECT_EQ(gDied, std::vector<std::string>{"dropped"});

    CountingMutex mutex;
    lock_(&mutex);
    unlock_(&mutex);
    EXPECT_EQ(mutex.myUnlocks, 1);
    EXPECT_EQ(ctx->getReleaseTop(), top);
    kept->release();
}

TEST_F(ReleaseStack, TwoHundredthPushFitsAndTheNextThrowsLeavingItUnchanged) {
    int32_t base = ctx->getReleaseTop();
    Named *outside = new Named("not pushed");
    CountingMutex mutex;
    Caught full, locked;
    Caught outer = catchOf([&] {
        // Fills every free slot from the current top up to `CS_RELEASE_STACK_SIZE`.
        for (int32_t i = base; i < CS_RELEASE_STACK_SIZE; i++)
            push_(new Named(std::to_string(i)));
        EXPECT_EQ(ctx->getReleaseTop(), CS_RELEASE_STACK_SIZE);
        // With the stack full, both `push_` and `lock_` throw overflow and leave the top
        // unchanged; `outside` is never recorded, so it is released by hand at the end.
        full = catchOf([&] { push_(outside); });
        locked = catchOf([&] { lock_(&mutex); });
        EXPECT_EQ(ctx->getReleaseTop(), CS_RELEASE_STACK_SIZE);
        EXPECT_TRUE(gDied.empty());
        CSException::throwException(CS_CONTEXT, 1, "unwind all");
    });
    EXPECT_EQ(full.code, CS_ERR_RELEASE_OVERFLOW);
    EXPECT_EQ(full.message, "Release stack overflow");
    EXPECT_EQ(locked.code, CS_ERR_RELEASE_OVERFLOW);
    /* The lock was not taken when there was no room to record it. */
    EXPECT_EQ(mutex.myLocks, 0);
    // Exactly the pushed objects die, `CS_RELEASE_STACK_SIZE - base` of them, and the newest,
    // named `CS_RELEASE_STACK_SIZE - 1`, dies first.
    EXPECT_EQ(gDied.size(), (size_t)(CS_RELEASE_STACK_SIZE - base));
    EXPECT_EQ(gDied.front(), std::to_string(CS_RELEASE_STACK_SIZE - 1));
    EXPECT_EQ(ctx->getReleaseTop(), base);
    outside->release();
}
