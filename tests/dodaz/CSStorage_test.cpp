/*
 * Tests for the vector, sparse array, ordered list, linked list and hash table containers,
 * checking both what they hold and how they release it. Item and Key record each construction,
 * release and destruction in the global census, which SetUp clears before every test. TearDown
 * then requires that nothing is left alive and that every counted name was released exactly once.
 * Tests that release an element on purpose lower its count beforehand, so the final check still
 * expects one. LinkedListTest and HashTableTest destroy their container before the base TearDown
 * runs, so its releases are counted in time.
 */
#include "TestContext.h"

#include "CSException.h"
#include "CSStorage.h"
#include "CSString.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

/* What happened to the counted objects of one test. */
struct Census {
    // Release calls per name, with keys entered as "key" plus their value; two objects with one
    // name would share an entry and fail the once-only check.
    std::map<std::string, int> releases;
    // Names in the order the objects were destroyed, which lets tests check which element went and
    // in what order.
    std::vector<std::string> died;
    // Raised by constructors and lowered by destructors of Item and Key; it must be back at zero
    // when a test ends.
    int alive = 0;
};
// Shared by every Item and Key and replaced with an empty census in SetUp.
Census gCensus;

/* A counted element with the key and link slots the containers use. */
class Item : public CSRefObject {
public:
    // The key is a CSString built from the name, so hash lookups go by that string.
    explicit Item(const char *name) : myName(name), myKey(CSString::newString(name)) { gCensus.alive++; }
    ~Item() override {
        gCensus.alive--;
        gCensus.died.push_back(myName);
    }
    // Counts every call, including ones that leave other references in place, and only then hands
    // the call on to CSRefObject::release.
    void release() override {
        gCensus.releases[myName]++;
        CSRefObject::release();
    }

    CSObject *getKey() override { return myKey.get(); }
    // Casts the key to CSString, so only string keys may be compared with an Item.
    int32_t compareKey(CSObject *key) override { return myKey->compare(static_cast<CSString *>(key)); }
    uint32_t hashKey() override { return myKey->hashKey(); }
    // The link slots only store what the containers write into them; Item never follows them
    // itself.
    CSObject *getHashLink() override { return myHashLink; }
    void setHashLink(CSObject *link) override { myHashLink = link; }
    CSObject *getNextLink() override { return myNext; }
    CSObject *getPrevLink() override { return myPrev; }
    void setNextLink(CSObject *link) override { myNext = link; }
    void setPrevLink(CSObject *link) override { myPrev = link; }

    const std::string myName;

private:
    CSRef<CSString> myKey;
    CSObject *myHashLink = nullptr;
    CSObject *myNext = nullptr;
    CSObject *myPrev = nullptr;
};

/* A counted ordered-list key. */
class Key : public CSOrderKey {
public:
    explicit Key(int value) : myValue(value) { gCensus.alive++; }
    ~Key() override { gCensus.alive--; }
    // Deletes the key on the first release, with no reference count, so any second release of the
    // same key would act on freed memory.
    void release() override {
        gCensus.releases["key" + std::to_string(myValue)]++;
        delete this;
    }
    // Returns the difference of the values, so comparing 7 with 3 gives 4 and comparing 3 with 7
    // gives -4.
    int32_t compare(CSOrderKey *other) override { return myValue - static_cast<Key *>(other)->myValue; }
    const int myValue;
};

std::string nameOf(CSObject *obj) {
    // Null becomes "(null)" so that failed checks print a readable name; anything else is taken to
    // be an Item.
    return obj ? static_cast<Item *>(obj)->myName : "(null)";
}

} // namespace

class Storage : public ::testing::Test {
protected:
    void SetUp() override { gCensus = Census(); }
    void TearDown() override {
        /* Every object created was released exactly once, and none is left. */
        EXPECT_EQ(gCensus.alive, 0);
        // A count of 2 means a double release; a count of 0 never appears, because an entry is
        // created only when a release happens.
        for (const auto &entry : gCensus.releases)
            EXPECT_EQ(entry.second, 1) << entry.first;
    }
};

TEST_F(Storage, VectorRemoveAllReleasesItemsAndKeepsItsRoom) {
    // Growth step 4: six adds take the capacity from 4 to 8, and removeAll releases all six items
    // but keeps those 8 slots.
    CSVector vector(4);
    for (int i = 0; i < 6; i++)
        vector.add(new Item(std::to_string(i).c_str()));
    vector.removeAll();
    EXPECT_EQ(vector.size(), 0u);
    EXPECT_EQ(vector.capacity(), 8u);
    EXPECT_EQ(gCensus.died.size(), 6u);
    // Reading past the size gives null instead of failing.
    EXPECT_EQ(vector.get(0), nullptr);
    vector.add(new Item("again"));
    EXPECT_EQ(nameOf(vector.get(0)), "again");
    EXPECT_EQ(vector.capacity(), 8u);
}

TEST_F(Storage, VectorGrowsInStepsAndReleasesFromTheLast) {
    {
        // Growth step 10: 25 adds take the capacity through 10 and 20 to 30.
        CSVector vector(10);
        for (int i = 0; i < 25; i++)
            vector.add(new Item(std::to_string(i).c_str()));
        EXPECT_EQ(vector.size(), 25u);
        EXPECT_EQ(vector.capacity(), 30u);
        EXPECT_EQ(nameOf(vector.get(24)), "24");
        EXPECT_EQ(vector.get(25), nullptr);

        // Removing index 3 releases item "3" and moves the later items down one slot; removing 99,
        // past the end, does nothing.
        vector.remove(3);
        EXPECT_EQ(gCensus.died, std::vector<std::string>{"3"});
        EXPECT_EQ(nameOf(vector.get(3)), "4");
        vector.remove(99);
        EXPECT_EQ(vector.size(), 24u);

        // clear releases from the last element down: died[0] is "3" from before, died[1] is "24"
        // and the final entry is "0". Capacity falls to 0, yet the vector still takes new items.
        vector.clear();
        EXPECT_EQ(vector.size(), 0u);
        EXPECT_EQ(vector.capacity(), 0u);
        EXPECT_EQ(gCensus.died[1], "24");
        EXPECT_EQ(gCensus.died.back(), "0");
        vector.add(new Item("after clear"));
    }
    // The item added after clear is released when the vector leaves its scope.
    EXPECT_EQ(gCensus.died.back(), "after clear");
}

TEST_F(Storage, SparseArrayKeepsIndexOrderAndReplaces) {
    {
        // Growth step 2 with indices set out of order; indexAt walks them sorted, as 10, 20, 25,
        // 30.
        CSSparseArray array(2);
        array.set(30, new Item("thirty"));
        array.set(10, new Item("ten"));
        array.set(20, new Item("twenty"));
        array.set(25, new Item("twenty-five"));
        ASSERT_EQ(array.size(), 4u);
        const uint32_t order[] = {10, 20, 25, 30};
        for (uint32_t i = 0; i < 4; i++)
            EXPECT_EQ(array.indexAt(i), order[i]);
        EXPECT_EQ(nameOf(array.get(20)), "twenty");
        EXPECT_EQ(array.get(15), nullptr);

        // Setting an index that is already used releases the old element and keeps the size.
        array.set(20, new Item("twenty again"));
        EXPECT_EQ(gCensus.died, std::vector<std::string>{"twenty"});
        EXPECT_EQ(nameOf(array.get(20)), "twenty again");
        EXPECT_EQ(array.size(), 4u);

        // Removing an absent index returns false and releases nothing.
        EXPECT_FALSE(array.remove(15));
        EXPECT_EQ(gCensus.died.size(), 1u);
        EXPECT_TRUE(array.remove(10));
        EXPECT_EQ(gCensus.died.back(), "ten");
        EXPECT_EQ(array.indexAt(0), 20u);
    }
    // The array's destruction releases what is left, "twenty again" last.
    EXPECT_EQ(gCensus.died.back(), "twenty again");
}

TEST_F(Storage, OrderedListStandsInDescendingOrderAndGrowsByTwenty) {
    {
        // (i * 8) % 21 visits each of 0..20 exactly once because 8 and 21 share no factor: 0, 8,
        // 16, 3, 11, ... The list keeps them in descending order, and 21 entries need 40 slots, so
        // it grows 20 at a time.
        CSOrderedList list;
        for (int i = 0; i < 21; i++)
            list.add(new Key((i * 8) % 21), new Item(std::to_string((i * 8) % 21).c_str()));
        EXPECT_EQ(list.size(), 21u);
        EXPECT_EQ(list.capacity(), 40u);
        for (uint32_t i = 0; i < 21; i++)
            EXPECT_EQ(static_cast<Key *>(list.keyAt(i))->myValue, 20 - (int)i);

        // Probes live on the stack and are only compared; a release of one would delete a stack
        // object.
        Key probe(7);
        EXPECT_EQ(nameOf(list.find(&probe)), "7");
        Key absent(99);
        EXPECT_EQ(list.find(&absent), nullptr);

        // An equal key replaces the entry: the old key and its item "7" are each released once,
        // and the size stays 21.
        list.add(new Key(7), new Item("seven again"));
        EXPECT_EQ(list.size(), 21u);
        EXPECT_EQ(gCensus.releases["key7"], 1);
        EXPECT_EQ(gCensus.died, std::vector<std::string>{"7"});
        EXPECT_EQ(nameOf(list.find(&probe)), "seven again");
        gCensus.releases.erase("key7"); /* the replaced key is counted; the new one is released at the end */
    }
    // The list's destruction releases the new key 7 once.
    EXPECT_EQ(gCensus.releases["key7"], 1);
}

class LinkedListTest : public Storage {
protected:
    std::vector<std::string> fromBack() {
        std::vector<std::string> names;
        // Starts at the back and follows next links, so after adding a, b, c to the front this
        // gives a, b, c.
        for (CSObject *p = list->getBack(); p; p = p->getNextLink())
            names.push_back(nameOf(p));
        return names;
    }
    std::vector<std::string> fromFront() {
        std::vector<std::string> names;
        // The reverse walk follows prev links from the front, to check the links both ways.
        for (CSObject *p = list->getFront(); p; p = p->getPrevLink())
            names.push_back(nameOf(p));
        return names;
    }
    void TearDown() override {
        // Destroys the list first so that its releases are in the census before the checks.
        list.reset();
        Storage::TearDown();
    }
    std::unique_ptr<CSLinkedList> list = std::make_unique<CSLinkedList>();
};

TEST_F(LinkedListTest, AddFrontLinksBothWays) {
    list->addFront(new Item("a"));
    list->addFront(new Item("b"));
    list->addFront(new Item("c"));
    EXPECT_EQ(list->getSize(), 3u);
    EXPECT_EQ(fromBack(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(fromFront(), (std::vector<std::string>{"c", "b", "a"}));
}

// Adding the current front again changes no order and releases the extra reference the caller
// passed, which brings b back to a count of 1.
TEST_F(LinkedListTest, AddFrontOfTheFrontDropsTheExtraReference) {
    Item *a = new Item("a");
    list->addFront(a);
    list->addFront(new Item("b"));
    Item *front = static_cast<Item *>(list->getFront());
    front->retain();
    list->addFront(front);
    EXPECT_EQ(front->getRetainCount(), 1u);
    EXPECT_EQ(list->getSize(), 2u);
    EXPECT_EQ(fromBack(), (std::vector<std::string>{"a", "b"}));
    gCensus.releases["b"]--; /* the extra reference, released on purpose */
}

// a sits at the back with two references; adding it to the front moves it, drops one reference and
// destroys nothing.
TEST_F(LinkedListTest, AddFrontOfABackElementMovesItKeepingTheCount) {
    Item *a = new Item("a");
    list->addFront(a);
    list->addFront(new Item("b"));
    list->addFront(new Item("c"));
    a->retain();
    list->addFront(a);
    EXPECT_EQ(list->getSize(), 3u);
    EXPECT_EQ(a->getRetainCount(), 1u);
    EXPECT_EQ(fromBack(), (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(fromFront(), (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_TRUE(gCensus.died.empty());
    gCensus.releases["a"]--; /* the list's first reference, dropped by the move */
}

// A non-member must be neither unlinked nor released; the stack Item shows this, since a release
// of it would delete a stack object.
TEST_F(LinkedListTest, RemoveReleasesMembersOnly) {
    list->addFront(new Item("a"));
    Item *b = new Item("b");
    list->addFront(b);
    list->addFront(new Item("c"));
    Item stranger("stranger");
    EXPECT_FALSE(list->remove(&stranger));
    EXPECT_EQ(gCensus.releases.count("stranger"), 0u);
    EXPECT_EQ(list->getSize(), 3u);

    EXPECT_TRUE(list->remove(b));
    EXPECT_EQ(gCensus.died, std::vector<std::string>{"b"});
    EXPECT_EQ(fromBack(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(fromFront(), (std::vector<std::string>{"c", "a"}));
    // After b is gone, a and c link directly to each other in both directions.
    EXPECT_TRUE(list->contains(list->getBack()));
}

// Unlike addFront, moveToFront is given no extra reference and releases none.
TEST_F(LinkedListTest, MoveToFrontKeepsTheReference) {
    Item *a = new Item("a");
    list->addFront(a);
    list->addFront(new Item("b"));
    list->moveToFront(a);
    EXPECT_EQ(a->getRetainCount(), 1u);
    EXPECT_EQ(fromBack(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(list->getSize(), 2u);
}

class HashTableTest : public Storage {
protected:
    void TearDown() override {
        // The table must go before the census checks, for the same reason as in LinkedListTest.
        table.reset();
        Storage::TearDown();
    }
    std::unique_ptr<CSHashTable> table = std::make_unique<CSHashTable>();
};

TEST_F(HashTableTest, FindsStringKeysInAnyLetterCase) {
    // Seven buckets. Lookups ignore letter case, so adding "HOST" replaces "Host" and releases it.
    table->setSize(7);
    table->add(new Item("Content-Type"));
    table->add(new Item("Host"));
    CSRef<CSString> lower(CSString::newString("content-type"));
    CSRef<CSString> upper(CSString::newString("HOST"));
    CSRef<CSString> absent(CSString::newString("Accept"));
    EXPECT_EQ(nameOf(table->find(lower.get())), "Content-Type");
    EXPECT_EQ(nameOf(table->find(upper.get())), "Host");
    EXPECT_EQ(table->find(absent.get()), nullptr);

    table->add(new Item("HOST"));
    EXPECT_EQ(gCensus.died, std::vector<std::string>{"Host"});
    EXPECT_EQ(nameOf(table->find(upper.get())), "HOST");

    EXPECT_FALSE(table->remove(absent.get()));
    EXPECT_TRUE(table->remove(lower.get()));
    EXPECT_EQ(gCensus.died.back(), "Content-Type");
    EXPECT_EQ(table->find(lower.get()), nullptr);
}

TEST_F(HashTableTest, ChainsOfOneBucketStayIntact) {
    // With one bucket all four items share a chain, so removing "two" and "four" must leave the
    // links to "one" and "three" whole.
    table->setSize(1);
    for (const char *name : {"one", "two", "three", "four"})
        table->add(new Item(name));
    CSRef<CSString> two(CSString::newString("two"));
    CSRef<CSString> four(CSString::newString("four"));
    CSRef<CSString> one(CSString::newString("one"));
    EXPECT_TRUE(table->remove(two.get()));
    EXPECT_TRUE(table->remove(four.get()));
    EXPECT_EQ(nameOf(table->find(one.get())), "one");
    CSRef<CSString> three(CSString::newString("three"));
    EXPECT_EQ(nameOf(table->find(three.get())), "three");
    EXPECT_EQ(table->find(two.get()), nullptr);
}

// With no buckets set, add throws CS_ERR_ASSERTION, yet it still releases the element it was
// given.
TEST_F(HashTableTest, AddWithoutBucketsIsRefusedAndReleasesTheElement) {
    int32_t code = 0;
    try_(a) {
        table->add(new Item("homeless"));
    }
    catch_(a) {
        code = CSException::current().getErrorCode();
    }
    EXPECT_EQ(code, CS_ERR_ASSERTION);
    EXPECT_EQ(gCensus.died, std::vector<std::string>{"homeless"});
}

// Key keeps the base key and link methods, so add fails with CS_ERR_NOT_IMPLEMENTED and still
// releases the key once.
TEST_F(HashTableTest, AddOfAnElementWithoutKeysReleasesIt) {
    table->setSize(3);
    int32_t code = 0;
    try_(a) {
        table->add(new Key(1));
    }
    catch_(a) {
        code = CSException::current().getErrorCode();
    }
    EXPECT_EQ(code, CS_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(gCensus.releases["key1"], 1);
}

// A growth step of 0 still gives room for three elements; both containers are cleared by hand
// before they go.
TEST_F(Storage, GrowthStepOfZeroStillMakesRoom) {
    CSVector vector(0);
    CSSparseArray array(0);
    for (uint32_t i = 0; i < 3; i++) {
        vector.add(new Item(("v" + std::to_string(i)).c_str()));
        array.set(i, new Item(("s" + std::to_string(i)).c_str()));
    }
    EXPECT_EQ(vector.size(), 3u);
    EXPECT_EQ(nameOf(vector.get(2)), "v2");
    EXPECT_EQ(nameOf(array.get(2)), "s2");
    vector.clear();
    array.clear();
}
