/*
 * Gives CSObject its single-owner behaviour and CSRefObject its atomic reference count. The key
 * and link slots throw a not-implemented error, so only subclasses that override them can be used
 * by containers that call them.
 */
#include "CSObject.h"
#include "CSException.h"

CSObject::~CSObject() = default;

void CSObject::retain() {
    enter_();
    // A plain CSObject has exactly one owner, so any attempt to share it is an assertion failure.
    CSException::throwAssertion(CS_CONTEXT, "Non-referenced object cannot be referenced");
}

void CSObject::release() {
    delete this;
}

void CSObject::finalize() {}

CSObject *CSObject::getKey() {
    CSException::throwCoreError(CS_CONTEXT, CS_ERR_NOT_IMPLEMENTED, "CSObject::getKey");
}

int32_t CSObject::compareKey(CSObject *) {
    CSException::throwCoreError(CS_CONTEXT, CS_ERR_NOT_IMPLEMENTED, "CSObject::compareKey");
}

uint32_t CSObject::hashKey() {
    CSException::throwCoreError(CS_CONTEXT, CS_ERR_NOT_IMPLEMENTED, "CSObject::hashKey");
}

CSObject *CSObject::getHashLink() {
    CSException::throwCoreError(CS_CONTEXT, CS_ERR_NOT_IMPLEMENTED, "CSObject::getHashLink");
}

void CSObject::setHashLink(CSObject *) {
    CSException::throwCoreError(CS_CONTEXT, CS_ERR_NOT_IMPLEMENTED, "CSObject::setHashLink");
}

CSObject *CSObject::getNextLink() {
    CSException::throwCoreError(CS_CONTEXT, CS_ERR_NOT_IMPLEMENTED, "CSObject::getNextLink");
}

CSObject *CSObject::getPrevLink() {
    CSException::throwCoreError(CS_CONTEXT, CS_ERR_NOT_IMPLEMENTED, "CSObject::getPrevLink");
}

void CSObject::setNextLink(CSObject *) {
    CSException::throwCoreError(CS_CONTEXT, CS_ERR_NOT_IMPLEMENTED, "CSObject::setNextLink");
}

void CSObject::setPrevLink(CSObject *) {
    CSException::throwCoreError(CS_CONTEXT, CS_ERR_NOT_IMPLEMENTED, "CSObject::setPrevLink");
}

void CSRefObject::retain() {
    /* A count of 0 means the object is being destroyed: retaining it would resurrect it. */
    uint32_t count = myRefCount.load(std::memory_order_relaxed);
    // When compare_exchange_weak fails it reloads count, so the zero test runs again on each
    // retry. For example, 3 becomes 4 only if no other thread changed the count in between.
    do {
        if (count == 0)
            CSException::throwAssertion(CS_CONTEXT, "Freed object being retained.");
    } while (!myRefCount.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
}

void CSRefObject::release() {
    // fetch_sub returns the value before the decrement, so only the release that takes the count
    // from 1 to 0 deletes. acq_rel makes the other threads' earlier writes visible before that
    // delete.
    if (myRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}
