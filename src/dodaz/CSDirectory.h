/*
 * CSDirectory enumerates the entries of one directory (other than "." and
 * ".."), as CSSysDir does, for the text of the CSPath it was made from.
 *
 * Ownership: newDirectory() takes over the path reference and returns an
 * object the caller owns; entry names are borrowed until the next next().
 *
 * Thread-safety: one thread uses a directory object at a time.
 */
#pragma once

#include "CSObject.h"
#include "CSSys.h"

class CSPath;
class CSString;

class CSDirectory : public CSObject, public CSSysDir {
public:
    /* A closed directory object for the path's text; takes over `path`. */
    static CSDirectory *newDirectory(CSPath *path);
    ~CSDirectory() override;

    /* Starts the enumeration; a directory that cannot be read is a file error. */
    void open();
    /* Whether the directory's path exists. */
    bool exists();
    const char *getPathCString() const;

private:
    explicit CSDirectory(CSString *path) : myPath(path) {}

    CSString *myPath;
};
