/*
 * The five object containers. Each owns its elements: storing an object hands
 * the caller's reference to the container (also when the store throws), and
 * the container releases an element when it is removed, replaced, cleared or
 * the container is destroyed. CSLinkedList and CSHashTable are intrusive: the
 * links live in the elements, so an element can be in one list and one hash
 * table at a time. Keys are compared and hashed through CSObject's key slots.
 *
 * Thread-safety: none of their own; the owner's lock guards each container.
 */
#pragma once

#include "CSObject.h"

class CSVector : public CSObject {
public:
    /* growth: elements added per step; a step of 0 would never make room, so it counts as 1. */
    explicit CSVector(uint32_t growth) : myGrowth(growth ? growth : 1) {}
    ~CSVector() override { clear(); }

    void add(CSObject *obj);
    CSObject *get(uint32_t i) const { return i < myCount ? myItems[i] : nullptr; }
    /* Removes and releases the item at i; later items move down. */
    void remove(uint32_t i);
    uint32_t size() const { return myCount; }
    uint32_t capacity() const { return myCapacity; }
    /* Releases every item and frees the room. */
    void clear();
    /* Releases every item and keeps the room for as many. */
    void removeAll();

private:
    uint32_t myGrowth;
    uint32_t myCapacity = 0;
    uint32_t myCount = 0;
    CSObject **myItems = nullptr;
};

class CSSparseArray : public CSObject {
public:
    /* growth: entries added per step; a step of 0 counts as 1. */
    explicit CSSparseArray(uint32_t growth) : myGrowth(growth ? growth : 1) {}
    ~CSSparseArray() override;

    void set(uint32_t index, CSObject *obj);
    CSObject *get(uint32_t index) const;
    /* Removes and releases the entry for index; false when there is none. */
    bool remove(uint32_t index);
    CSObject *itemAt(uint32_t position) const {
        return position < myCount ? myEntries[position].obj : nullptr;
    }
    uint32_t indexAt(uint32_t position) const { return position < myCount ? myEntries[position].index : 0; }
    uint32_t size() const { return myCount; }
    void clear();

private:
    struct Entry {
        uint32_t index;
        CSObject *obj;
    };
    bool search(uint32_t index, uint32_t *position) const;

    uint32_t myGrowth;
    uint32_t myCapacity = 0;
    uint32_t myCount = 0;
    Entry *myEntries = nullptr;
};

class CSOrderKey : public CSObject {
public:
    virtual int32_t compare(CSOrderKey *other) = 0;
};

class CSOrderedList : public CSObject {
public:
    static constexpr uint32_t GROWTH = 20; /* entries */

    ~CSOrderedList() override { clear(); }

    /* Takes both references; an equal key replaces the old pair. */
    void add(CSOrderKey *key, CSObject *item);
    /* Borrowed item, or null. */
    CSObject *find(CSOrderKey *key) const;
    uint32_t size() const { return myCount; }
    uint32_t capacity() const { return myCapacity; }
    CSObject *itemAt(uint32_t i) const { return i < myCount ? myEntries[i].item : nullptr; }
    CSOrderKey *keyAt(uint32_t i) const { return i < myCount ? myEntries[i].key : nullptr; }
    void clear();

private:
    struct Entry {
        CSOrderKey *key;
        CSObject *item;
    };
    bool search(CSOrderKey *key, uint32_t *position) const;

    uint32_t myCapacity = 0;
    uint32_t myCount = 0;
    Entry *myEntries = nullptr;
};

class CSLinkedList : public CSObject {
public:
    ~CSLinkedList() override;

    void addFront(CSObject *obj);
    /* Unlinks and releases obj; false when it was not in the list. */
    bool remove(CSObject *obj);
    /* Moves obj (already in the list) to the front without touching its reference. */
    void moveToFront(CSObject *obj);
    CSObject *getFront() const { return myFront; }
    CSObject *getBack() const { return myBack; }
    uint32_t getSize() const { return myCount; }
    bool contains(CSObject *obj) const;

private:
    void unlink(CSObject *obj);

    uint32_t myCount = 0;
    CSObject *myFront = nullptr;
    CSObject *myBack = nullptr;
};

class CSHashTable : public CSObject {
public:
    ~CSHashTable() override;

    /* Sizes the (empty) table; 0 frees it. */
    void setSize(uint32_t buckets);
    /* Takes the reference; an element with the same key is removed first. */
    void add(CSObject *obj);
    /* Borrowed element, or null. */
    CSObject *find(CSObject *key) const;
    bool remove(CSObject *key);
    void clear();

private:
    uint32_t myBucketCount = 0;
    CSObject **myBuckets = nullptr;
};
