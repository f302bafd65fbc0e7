/*
 * The MIME table: file extensions (without the dot, letter case ignored) to
 * MIME types, read from a "mime.types" file. MimeExtensionKey is the table's
 * key; MimeFileExtensions reads the space-delimited file (a type, then the
 * extensions that map to it, one type per line) into a CSOrderedList.
 *
 * Ownership: a key owns its extension string (a lookup key only borrows its
 * text); the reader does not own the table it fills. lookup() returns a string
 * owned by the table.
 *
 * Thread-safety: a table is filled by one thread during start-up and only read
 * afterwards, so lookups from many threads need no lock.
 */
#pragma once

#include "CSProperties.h"
#include "CSStorage.h"

class CSString;

class MimeExtensionKey : public CSOrderKey {
public:
    /* Takes over the extension string. */
    explicit MimeExtensionKey(CSString *extension);
    /* A key for one lookup: borrows the text, which must outlive the key. */
    explicit MimeExtensionKey(const char *borrowedText) : myText(borrowedText) {}
    ~MimeExtensionKey() override;

    /* Compares the two extensions letter by letter after converting both to upper case. */
    int32_t compare(CSOrderKey *other) override;

private:
    CSString *myExtension = nullptr;
    const char *myText;
};

class MimeFileExtensions : public CSSpaceDelimited {
public:
    /* Reads into `table`, which stays the caller's. */
    explicit MimeFileExtensions(CSOrderedList *table) : myTable(table) {}
    ~MimeFileExtensions() override;

    /* Fills `table` from the file; a missing file is logged and then raises the file error. */
    static void loadFile(CSOrderedList *table, const char *fileName);
    /* The MIME type of an extension (no dot), or null; borrowed from the table. */
    static CSString *lookup(const CSOrderedList *table, const char *extension);

    /* Word 0 of a line is the type; each later word is an extension mapped to it. */
    void setValue(uint32_t index, CSString *value) override;
    /* Forgets the line's type, so a later line never attaches to it. */
    void setEOL() override;

private:
    CSOrderedList *myTable;
    CSString *myType = nullptr; /* the current line's type, owned */
};
