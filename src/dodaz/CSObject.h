/*
 * The root of every class handed around by pointer.
 *
 * CSObject has one owner and is deleted by its first release(). CSRefObject is
 * shared: it starts with one reference owned by its creator and deletes itself
 * when the last one is released. CSStaticObject lives inside another object or
 * on the stack: release() only calls finalize(), which frees what it owns.
 * The key and link slots serve the containers of CSStorage.h.
 *
 * CSRef<T> owns one reference and releases it when it goes out of scope (also
 * when an exception passes); detach() hands the reference on.
 *
 * Thread-safety: reference counts are atomic, so a shared object may be
 * retained and released by several threads; everything else follows the lock
 * of the structure through which the object is reached.
 */
#pragma once

#include "CSDefs.h"

#include <atomic>
#include <utility>

class CSObject {
public:
    CSObject() = default;
    CSObject(const CSObject &) = delete;
    CSObject &operator=(const CSObject &) = delete;
    virtual ~CSObject();

    virtual void retain();
    virtual void release();
    virtual void finalize();

    virtual CSObject *getKey();
    virtual int32_t compareKey(CSObject *key);
    virtual uint32_t hashKey();

    virtual CSObject *getHashLink();
    virtual void setHashLink(CSObject *link);
    virtual CSObject *getNextLink();
    virtual CSObject *getPrevLink();
    virtual void setNextLink(CSObject *link);
    virtual void setPrevLink(CSObject *link);
};

class CSRefObject : public CSObject {
public:
    void retain() override;
    void release() override;
    uint32_t getRetainCount() const { return myRefCount.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> myRefCount{1};
};

class CSStaticObject : public CSObject {
public:
    void retain() override {}
    void release() override { finalize(); }
};

/* Owns one reference to a CSObject (or subclass) for the length of a scope. */
template <class T> class CSRef {
public:
    CSRef() = default;
    explicit CSRef(T *adopted) : myObject(adopted) {}
    CSRef(const CSRef &) = delete;
    CSRef &operator=(const CSRef &) = delete;
    CSRef(CSRef &&other) noexcept : myObject(other.detach()) {}
    CSRef &operator=(CSRef &&other) noexcept {
        reset(other.detach());
        return *this;
    }
    ~CSRef() { reset(); }

    T *get() const { return myObject; }
    T *operator->() const { return myObject; }
    T &operator*() const { return *myObject; }
    explicit operator bool() const { return myObject != nullptr; }

    /* Gives up ownership: the caller now owns the reference. */
    T *detach() { return std::exchange(myObject, nullptr); }

    /* A new reference for a callee that takes one over; this one stays. */
    T *retained() const {
        if (myObject)
            myObject->retain();
        return myObject;
    }

    /* Releases the current object and owns `adopted` instead. */
    void reset(T *adopted = nullptr) {
        T *old = std::exchange(myObject, adopted);
        if (old)
            old->release();
    }

private:
    T *myObject = nullptr;
};
