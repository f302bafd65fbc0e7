/*
 * CSPath: the reference-counted name of a file or directory, and the object
 * through which file-system work is asked for: existence and type, creating
 * and removing files and trees, copying, renaming and moving, opening CSFile
 * and CSDirectory objects. Both "/" and "\" separate components in input; the
 * separator the system inserts is "/". A path never ends in a separator unless
 * it is one character long, and never exceeds CS_PATH_MAX bytes (ENAMETOOLONG).
 * Tree walks never enter a symbolic link: a link is removed or skipped.
 *
 * Ownership: the newPath factories return one reference the caller owns and
 * take over the base path and relative string passed to them. Paths passed as
 * a destination are borrowed. createFile(), openFile() and openDirectory()
 * return an object the caller owns. Texts returned are borrowed from the path.
 *
 * Thread-safety: a path is used by one thread at a time; rename() and move()
 * hold one process-wide lock across the existence test and the rename.
 */
#pragma once

#include "CSObject.h"
#include "CSSys.h"

class CSString;
class CSFile;
class CSDirectory;

class CSPath : public CSRefObject, public CSSys {
public:
    static CSPath *newPath(const char *text);
    /* Takes over the string. */
    static CSPath *newPath(CSString *string);
    /* Joins `relative` to `base` (see cs_path_join); takes over `base`. */
    static CSPath *newPath(CSPath *base, const char *relative);
    /* Takes over `base` and `relative`. */
    static CSPath *newPath(CSPath *base, CSString *relative);
    ~CSPath() override;

    /* Opens with CREATE added, making missing directories. */
    virtual CSFile *createFile(int32_t mode);
    virtual void copyFile(CSPath *destination, bool overwrite);
    /* Makes the directory and every missing one above it. */
    virtual void makePath();
    /* Copies this directory into `destination` under its own name. */
    virtual void copyDir(CSPath *destination, bool overwrite);
    virtual bool isLink();
    /* True when missing or a directory without entries; false for a file. */
    virtual bool isEmpty();
    /* Removes everything inside the directory; a missing one is no error. */
    virtual void emptyDir();
    /* Removes every file of the tree and keeps its directories. */
    virtual void emptyPath();
    virtual void copyTo(CSPath *destination, bool overwrite);
    /* Moves into an existing directory under its own name, or to a new name. */
    virtual void moveTo(CSPath *destination);
    /* Removes a file, a link or a whole tree; a missing path is no error. */
    virtual void remove();
    /* Makes sure the file exists; with createPath missing directories are made. */
    virtual void touch(bool createPath);
    virtual CSString *getString() { return myString; }
    virtual const char *getCString();
    virtual const char *getNameCString();
    virtual bool exists() { return exists(nullptr); }
    /* True when the path can be accessed; fills *isDir when given. */
    virtual bool exists(bool *isDir);
    virtual void info(bool *isDir, uint64_t *size, CSSysTime *modTime);
    virtual uint64_t getSize();
    virtual bool isDir();
    virtual CSFile *openFile(int32_t mode);
    virtual void removeFile();
    virtual void makeDir();
    virtual CSDirectory *openDirectory();
    /* Empties the directory, then removes it. */
    virtual void removeDir();
    /* Renames within the same directory; this path then names the new file. */
    virtual void rename(const char *newName);
    /* Renames to `newPath`; this path keeps its old text. */
    virtual void move(CSPath *newPath);

private:
    explicit CSPath(CSString *string) : myString(string) {}
    CSPath *newEntryPath(CSDirectory *dir);
    /* False when missing; ENOTDIR for a file or a link (walks never enter one). */
    bool isWalkableDir();
    void removeEntries(bool keepDirectories);
    void copyEntries(CSPath *target, bool overwrite);

    CSString *myString;
};

/*
 * Text helpers on zero-terminated paths. Results that do not fit their buffer
 * are refused with ENAMETOOLONG.
 */

/*
 * Joins a base path and a relative part into `result`: a relative part that
 * starts with a separator stands alone; otherwise its components are applied
 * to the base one by one ("." is skipped, ".." removes the last component,
 * others are appended after a "/"). One trailing separator is removed from a
 * result longer than one character.
 */
void cs_path_join(char *result, size_t size, const char *base, const char *relative);
/* The part after the last separator (a pointer into `path`). */
const char *cs_last_name_of_path(const char *path);
/* The last name after ignoring one trailing separator, copied into `result`. */
void cs_last_directory_of_path(char *result, size_t size, const char *path);
/* The part after the last "." of the last name, or null when it has none. */
const char *cs_find_extension(const char *path);
/* Removes one trailing separator from a path of two or more characters. */
void cs_remove_dir_char(char *path);
