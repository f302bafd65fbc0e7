/*
 * Implements five containers that hold counted references to CSObject elements: a growable pointer
 * vector, a sparse array and an ordered list kept sorted for binary search, a doubly linked list
 * threaded through the elements' own links, and a chained hash table threaded through their hash
 * links. Each store takes over the caller's reference and each removal releases the container's
 * own. push_ and pop_ bracket every reallocation made while such a reference is held. The two
 * sorted arrays share one pattern: search returns the match or the insertion point, and an insert
 * opens a gap there with memmove.
 */
#include "CSStorage.h"
#include "CSException.h"
#include "CSMemory.h"

#include <cstdlib>
#include <cstring>

void CSVector::add(CSObject *obj) {
    enter_();
    // When the vector is full it grows by myGrowth slots; growth 10 at 10 items reallocates to 20
    // pointers. myCapacity changes only after cs_realloc returns, so a throw leaves the old size
    // in force.
    if (myCount == myCapacity) {
        push_(obj);
        cs_realloc(&myItems, sizeof(CSObject *) * (myCapacity + myGrowth));
        pop_(obj);
        myCapacity += myGrowth;
    }
    myItems[myCount++] = obj;
}

void CSVector::remove(uint32_t i) {
    if (i >= myCount)
        return;
    CSObject *obj = myItems[i];
    // Shifts the myCount - i - 1 later pointers down one slot: with 5 items and i = 1, items 2 to
    // 4 move. The release comes last, so the vector is already consistent when it runs.
    memmove(myItems + i, myItems + i + 1, sizeof(CSObject *) * (myCount - i - 1));
    myCount--;
    if (obj)
        obj->release();
}

void CSVector::removeAll() {
    while (myCount > 0) {
        CSObject *obj = myItems[--myCount];
        myItems[myCount] = nullptr;
        if (obj)
            obj->release();
    }
}

void CSVector::clear() {
    removeAll();
    // Unlike removeAll, this also frees the storage, so the next add reallocates from zero.
    free(myItems);
    myItems = nullptr;
    myCapacity = 0;
}

CSSparseArray::~CSSparseArray() {
    clear();
    free(myEntries);
}

// Binary search over entries kept in ascending index order. On a miss, *position is the insertion
// point: with indexes 2, 5, 9, a search for 7 tries 5, then 9, and ends at 2. Because lo < hi, hi
// - 1 never wraps.
bool CSSparseArray::search(uint32_t index, uint32_t *position) const {
    uint32_t lo = 0, hi = myCount;
    while (lo < hi) {
        uint32_t mid = (lo + hi - 1) / 2;
        if (myEntries[mid].index == index) {
            *position = mid;
            return true;
        }
        if (index > myEntries[mid].index)
            lo = mid + 1;
        else
            hi = mid;
    }
    *position = lo;
    return false;
}

void CSSparseArray::set(uint32_t index, CSObject *obj) {
    enter_();
    uint32_t position;
    // An existing index keeps its slot. The new object is stored before the old one is released,
    // which keeps the count right even when obj is that same object.
    if (search(index, &position)) {
        CSObject *old = myEntries[position].obj;
        myEntries[position].obj = obj;
        if (old)
            old->release();
        return;
    }
    if (myCount == myCapacity) {
        push_(obj);
        cs_realloc(&myEntries, sizeof(Entry) * (myCapacity + myGrowth));
        pop_(obj);
        myCapacity += myGrowth;
    }
    memmove(myEntries + position + 1, myEntries + position, sizeof(Entry) * (myCount - position));
    myEntries[position] = {index, obj};
    myCount++;
}

CSObject *CSSparseArray::get(uint32_t index) const {
    uint32_t position;
    return search(index, &position) ? myEntries[position].obj : nullptr;
}

bool CSSparseArray::remove(uint32_t index) {
    uint32_t position;
    if (!search(index, &position))
        return false;
    CSObject *obj = myEntries[position].obj;
    memmove(myEntries + position, myEntries + position + 1, sizeof(Entry) * (myCount - position - 1));
    myCount--;
    if (obj)
        obj->release();
    return true;
}

void CSSparseArray::clear() {
    while (myCount > 0) {
        CSObject *obj = myEntries[--myCount].obj;
        if (obj)
            obj->release();
    }
}

// Works like the sparse array's search, ordered by the stored key's compare. A positive
// entry->compare(key) sends the search right, so each entry stands before every key it compares
// positive against.
bool CSOrderedList::search(CSOrderKey *key, uint32_t *position) const {
    uint32_t lo = 0, hi = myCount;
    while (lo < hi) {
        uint32_t mid = (lo + hi - 1) / 2;
        int32_t r = myEntries[mid].key->compare(key);
        if (r == 0) {
            *position = mid;
            return true;
        }
        if (r > 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    *position = lo;
    return false;
}

void CSOrderedList::add(CSOrderKey *key, CSObject *item) {
    enter_();
    uint32_t position;
    if (search(key, &position)) {
        // An equal key replaces the whole pair. The new pair is stored first, then the old key and
        // item are released; the old key cannot be null, since search has already called through
        // it.
        Entry old = myEntries[position];
        myEntries[position] = {key, item};
        old.key->release();
        if (old.item)
            old.item->release();
        return;
    }
    if (myCount == myCapacity) {
        push_(key);
        push_(item);
        cs_realloc(&myEntries, sizeof(Entry) * (myCapacity + GROWTH));
        pop_(item);
        pop_(key);
        myCapacity += GROWTH;
    }
    memmove(myEntries + position + 1, myEntries + position, sizeof(Entry) * (myCount - position));
    myEntries[position] = {key, item};
    myCount++;
}

CSObject *CSOrderedList::find(CSOrderKey *key) const {
    uint32_t position;
    return search(key, &position) ? myEntries[position].item : nullptr;
}

void CSOrderedList::clear() {
    for (uint32_t i = 0; i < myCount; i++) {
        if (myEntries[i].key)
            myEntries[i].key->release();
        if (myEntries[i].item)
            myEntries[i].item->release();
    }
    free(myEntries);
    myEntries = nullptr;
    myCapacity = 0;
    myCount = 0;
}

CSLinkedList::~CSLinkedList() {
    while (myFront)
        remove(myFront);
}

bool CSLinkedList::contains(CSObject *obj) const {
    for (CSObject *p = myBack; p; p = p->getNextLink()) {
        if (p == obj)
            return true;
    }
    return false;
}

// Joins the neighbours and moves myFront or myBack inward when obj is an end. Clearing obj's own
// links afterwards is what remove's membership test relies on.
void CSLinkedList::unlink(CSObject *obj) {
    CSObject *next = obj->getNextLink(); /* toward the front */
    CSObject *prev = obj->getPrevLink(); /* toward the back */
    if (next)
        next->setPrevLink(prev);
    if (prev)
        prev->setNextLink(next);
    if (myFront == obj)
        myFront = prev;
    if (myBack == obj)
        myBack = next;
    obj->setNextLink(nullptr);
    obj->setPrevLink(nullptr);
}

void CSLinkedList::addFront(CSObject *obj) {
    // obj is already at the front, so the list keeps its existing reference and drops the caller's
    // extra one.
    if (myFront == obj) {
        obj->release();
        return;
    }
    remove(obj); /* drops the list's old reference; the caller's becomes the list's */
    obj->setNextLink(nullptr);
    obj->setPrevLink(myFront);
    if (myFront)
        myFront->setNextLink(obj);
    myFront = obj;
    if (!myBack)
        myBack = obj;
    // If obj was already a member, remove took one off myCount, so the count comes out unchanged.
    myCount++;
}

void CSLinkedList::moveToFront(CSObject *obj) {
    if (myFront == obj)
        return;
    unlink(obj);
    obj->setPrevLink(myFront);
    if (myFront)
        myFront->setNextLink(obj);
    myFront = obj;
    if (!myBack)
        myBack = obj;
}

bool CSLinkedList::remove(CSObject *obj) {
    // A member is an end or has a link; a lone member is both front and back.
    bool member = obj == myFront || obj == myBack || obj->getNextLink() || obj->getPrevLink();
    if (!member)
        return false;
    unlink(obj);
    myCount--;
    obj->release();
    return true;
}

CSHashTable::~CSHashTable() {
    clear();
    free(myBuckets);
}

// Only for an empty table: the new buckets are zeroed, so elements still chained would become
// unreachable and never be released.
void CSHashTable::setSize(uint32_t buckets) {
    enter_();
    if (buckets == 0) {
        free(myBuckets);
        myBuckets = nullptr;
        myBucketCount = 0;
        return;
    }
    cs_realloc(&myBuckets, sizeof(CSObject *) * buckets);
    memset(myBuckets, 0, sizeof(CSObject *) * buckets);
    myBucketCount = buckets;
}

void CSHashTable::add(CSObject *obj) {
    enter_();
    push_(obj);
    /* A table that was never sized has no bucket to take the element (and the modulo would fault). */
    CSASSERT(myBucketCount > 0);
    // Keeps keys unique by releasing an element with an equal key first. If that element is obj
    // itself, the caller's reference keeps it alive for the insert below.
    remove(obj->getKey());
    // The element goes to the head of its chain: a hashKey of 37 with 8 buckets lands in bucket 5.
    uint32_t h = obj->hashKey() % myBucketCount;
    obj->setHashLink(myBuckets[h]);
    myBuckets[h] = obj;
    pop_(obj);
}

CSObject *CSHashTable::find(CSObject *key) const {
    if (!myBucketCount)
        return nullptr;
    uint32_t hash = key->hashKey();
    for (CSObject *p = myBuckets[hash % myBucketCount]; p; p = p->getHashLink()) {
        // Comparing the stored hash first skips compareKey for chain neighbours that merely share
        // the bucket.
        if (p->hashKey() == hash && p->compareKey(key) == 0)
            return p;
    }
    return nullptr;
}

bool CSHashTable::remove(CSObject *key) {
    if (!myBucketCount)
        return false;
    uint32_t hash = key->hashKey();
    CSObject *prev = nullptr;
    for (CSObject *p = myBuckets[hash % myBucketCount]; p; prev = p, p = p->getHashLink()) {
        if (p->hashKey() == hash && p->compareKey(key) == 0) {
            if (prev)
                prev->setHashLink(p->getHashLink());
            else
                myBuckets[hash % myBucketCount] = p->getHashLink();
            p->setHashLink(nullptr);
            p->release();
            return true;
        }
    }
    return false;
}

void CSHashTable::clear() {
    for (uint32_t i = 0; i < myBucketCount; i++) {
        CSObject *p = myBuckets[i];
        myBuckets[i] = nullptr;
        while (p) {
            // The next link is read before the release, since the release may destroy p.
            CSObject *next = p->getHashLink();
            p->setHashLink(nullptr);
            p->release();
            p = next;
        }
    }
}
