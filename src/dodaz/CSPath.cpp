/*
 * Joins and splits path texts in caller buffers and builds on them CSPath, a path object whose
 * methods query, create, copy, move and delete files and directory trees through the sys_ calls,
 * CSFile and CSDirectory. The factories take over the reference they are given and release it
 * through CSRef even when an exception passes. Callers that want to keep an object therefore hand
 * over newReference(obj). Copy and remove recurse over directory entries. Renames go through one
 * process-wide lock, so the existence test and the rename act as one step among this process's
 * threads.
 */
#include "CSPath.h"
#include "CSDirectory.h"
#include "CSException.h"
#include "CSFile.h"
#include "CSMutex.h"
#include "CSString.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace {

/* A new reference for a callee that takes one over. */
template <class T> T *newReference(T *obj) {
    obj->retain();
    return obj;
}

/* Bytes moved per read and write when a file is copied. */
constexpr uint32_t COPY_BUFFER_SIZE = 64 * 1024;

/* Held across the existence test and the rename, so two threads cannot take one name. */
CSLock gRenameLock;

/* Drops the last component of a joined result, keeping the separator before it. */
void removeLastComponent(char *result) {
    size_t end = strlen(result);
    // A trailing separator is stepped over first, then the name before it is cut while the root is
    // kept: "/a/b" becomes "/a/", and "/" stays "/".
    if (end > 1 && CSSys::isSeparator(result[end - 1]))
        end--;
    while (end > 0 && !CSSys::isSeparator(result[end - 1]))
        end--;
    result[end] = 0;
}

void appendComponent(char *result, size_t size, const char *base, const char *name, size_t length) {
    size_t used = strlen(result);
    // A separator is inserted only when the result does not already end in one, so joining onto
    // "/" gives "/x" and not "//x". The size check counts both the separator and the terminator.
    bool separator = used > 0 && !CSSys::isSeparator(result[used - 1]);
    if (used + (separator ? 1 : 0) + length + 1 > size)
        CSException::throwFileError(CS_CONTEXT, base, ENAMETOOLONG);
    if (separator)
        result[used++] = '/';
    memcpy(result + used, name, length);
    result[used + length] = 0;
}

void copyWhole(char *result, size_t size, const char *text) {
    if (strlen(text) >= size)
        CSException::throwFileError(CS_CONTEXT, text, ENAMETOOLONG);
    strcpy(result, text);
}

/* A new name must stay in its directory: one plain component. */
void checkNewName(const char *name) {
    bool plain = *name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
    for (const char *p = name; plain && *p; p++)
        plain = !CSSys::isSeparator(*p);
    if (!plain)
        CSException::throwFileError(CS_CONTEXT, name, EINVAL);
}

} // namespace

void cs_path_join(char *result, size_t size, const char *base, const char *relative) {
    // An absolute relative path replaces the base entirely.
    if (CSSys::isSeparator(relative[0])) {
        copyWhole(result, size, relative);
    } else {
        copyWhole(result, size, base);
        const char *p = relative;
        while (*p) {
            size_t length = 0;
            while (p[length] && !CSSys::isSeparator(p[length]))
                length++;
            // ".." removes a component, while "." and the empty components left by doubled
            // separators are skipped. For example, base "/a/b" with "../c//./d" gives "/a/c/d".
            if (length == 2 && p[0] == '.' && p[1] == '.')
                removeLastComponent(result);
            else if (length > 0 && !(length == 1 && p[0] == '.'))
                appendComponent(result, size, base, p, length);
            p += p[length] ? length + 1 : length;
        }
    }
    // A result such as "/a/" left by a final ".." loses its trailing separator; a lone "/" is
    // kept.
    cs_remove_dir_char(result);
}

const char *cs_last_name_of_path(const char *path) {
    const char *name = path;
    for (const char *p = path; *p; p++) {
        if (CSSys::isSeparator(*p))
            name = p + 1;
    }
    return name;
}

void cs_last_directory_of_path(char *result, size_t size, const char *path) {
    // The trailing separator is stripped first, so "/x/y/" yields "y" and not an empty name.
    copyWhole(result, size, path);
    cs_remove_dir_char(result);
    const char *name = cs_last_name_of_path(result);
    memmove(result, name, strlen(name) + 1);
}

const char *cs_find_extension(const char *path) {
    // The dot is searched for only in the last name, so "/a.b/c" has no extension, and "c." gives
    // an empty one.
    const char *dot = strrchr(cs_last_name_of_path(path), '.');
    return dot ? dot + 1 : nullptr;
}

void cs_remove_dir_char(char *path) {
    size_t length = strlen(path);
    if (length > 1 && CSSys::isSeparator(path[length - 1]))
        path[length - 1] = 0;
}

/* ---- factories ---- */

CSPath *CSPath::newPath(const char *text) {
    enter_();
    if (!text)
        CSException::throwAssertion(CS_CONTEXT, "Initial string may not be NULL");
    return newPath(CSString::newString(text));
}

CSPath *CSPath::newPath(CSString *string) {
    enter_();
    CSRef<CSString> owned(string);
    // The length test comes before trimming. Trailing separators are then cut while one root
    // character is kept, so "/a//" becomes "/a".
    if (string->length() >= CS_PATH_MAX)
        CSException::throwFileError(CS_CONTEXT, string, ENAMETOOLONG);
    uint32_t length = string->length();
    while (length > 1 && isSeparator((char)string->getAt(length - 1)))
        length--;
    // left() makes a new string, and reset releases the caller's one; from here on, owned holds
    // the string the path will keep.
    if (length < string->length())
        owned.reset(string->left(length));
    CSPath *path = new (std::nothrow) CSPath(owned.get());
    if (!path)
        CSException::throwOSError(CS_CONTEXT, ENOMEM);
    // Ownership passes to the path only once construction has succeeded; any throw before this
    // point lets owned release the string.
    owned.detach();
    return path;
}

CSPath *CSPath::newPath(CSPath *base, const char *relative) {
    enter_();
    CSRef<CSPath> owned(base);
    char joined[CS_PATH_MAX];
    cs_path_join(joined, sizeof(joined), base->getCString(), relative);
    return newPath(CSString::newString(joined));
}

CSPath *CSPath::newPath(CSPath *base, CSString *relative) {
    enter_();
    CSRef<CSString> owned(relative);
    return newPath(base, relative->getCString());
}

CSPath::~CSPath() {
    myString->release();
}

CSPath *CSPath::newEntryPath(CSDirectory *dir) {
    // The entry name is joined onto a new reference to this path, which newPath then consumes.
    return newPath(newReference(this), dir->getEntryName());
}

/* ---- names and status ---- */

const char *CSPath::getCString() {
    return myString->getCString();
}

const char *CSPath::getNameCString() {
    return cs_last_name_of_path(getCString());
}

bool CSPath::exists(bool *isDir) {
    return sys_exists(getCString(), isDir);
}

void CSPath::info(bool *isDir, uint64_t *size, CSSysTime *modTime) {
    sys_stat(getCString(), isDir, size, modTime);
}

uint64_t CSPath::getSize() {
    uint64_t size = 0;
    sys_stat(getCString(), nullptr, &size, nullptr);
    return size;
}

bool CSPath::isDir() {
    bool dir = false;
    sys_stat(getCString(), &dir, nullptr, nullptr);
    return dir;
}

bool CSPath::isLink() {
    return sys_isLink(getCString());
}

bool CSPath::isEmpty() {
    enter_();
    bool dir = false;
    // A missing path counts as empty and an existing file never does; a directory is empty when
    // its first next() finds nothing.
    if (!exists(&dir))
        return true;
    if (!dir)
        return false;
    CSRef<CSDirectory> entries(openDirectory());
    return !entries->next();
}

/* ---- files ---- */

CSFile *CSPath::openFile(int32_t mode) {
    enter_();
    // The file gets its own reference to this path. If open throws, the file is released;
    // otherwise detach hands it to the caller.
    CSRef<CSFile> file(CSFile::newFile(newReference(this)));
    file->open(mode);
    return file.detach();
}

CSFile *CSPath::createFile(int32_t mode) {
    return openFile(mode | CSFile::CREATE);
}

void CSPath::touch(bool createPath) {
    enter_();
    if (createPath) {
        // Both branches open with CREATE and drop the handle when the scope ends, so only the file
        // itself remains.
        CSRef<CSFile> file(createFile(CSFile::READONLY));
        return;
    }
    CSRef<CSFile> file(CSFile::newFile(newReference(this)));
    file->openFile(CSFile::READONLY | CSFile::CREATE);
}

void CSPath::removeFile() {
    sys_removeFile(getCString());
}

void CSPath::copyFile(CSPath *destination, bool overwrite) {
    enter_();
    CSRef<CSPath> target;
    bool destIsDir = false;
    // Copying into an existing directory targets a same-named entry inside it, so "/a/f" copied to
    // "/d" writes "/d/f".
    if (destination->exists(&destIsDir) && destIsDir)
        target.reset(newPath(newReference(destination), getNameCString()));
    else
        target.reset(newReference(destination));
    if (target->exists()) {
        if (!overwrite)
            CSException::throwFileError(CS_CONTEXT, target->getCString(), EEXIST);
        /* Replacing the source by itself would truncate it before it is read. */
        if (sys_isSameFile(getCString(), target->getCString()))
            CSException::throwFileError(CS_CONTEXT, target->getCString(), EINVAL);
        // Only a target inside a destination directory is removed first, which also clears a
        // directory at that name. A plain target file is truncated by the create below.
        if (destIsDir)
            target->remove();
    }
    CSRef<CSFile> source(openFile(CSFile::READONLY));
    CSRef<CSFile> copy(target->createFile(CSFile::TRUNCATE));
    std::vector<char> buffer(COPY_BUFFER_SIZE);
    uint64_t offset = 0;
    // Reading continues at the running offset until read returns 0, and each chunk is written at
    // the offset it came from.
    while (uint32_t count = source->read(buffer.data(), offset, COPY_BUFFER_SIZE, 0)) {
        copy->write(buffer.data(), offset, count);
        offset += count;
    }
}

/* ---- directories ---- */

void CSPath::makeDir() {
    sys_makeDir(getCString());
}

CSDirectory *CSPath::openDirectory() {
    enter_();
    CSRef<CSDirectory> dir(CSDirectory::newDirectory(newReference(this)));
    dir->open();
    return dir.detach();
}

void CSPath::makePath() {
    enter_();
    // A path of at most one character, such as "/" or the empty path reached by climbing a
    // relative path, ends the recursion.
    if (myString->length() <= 1)
        return;
    bool dir = false;
    if (exists(&dir)) {
        if (dir)
            return;
        CSException::throwFileError(CS_CONTEXT, getCString(), EEXIST);
    }
    // Parents are made first, so "/a/b" creates "/a" before "/a/b".
    CSRef<CSPath> parent(newPath(newReference(this), ".."));
    parent->makePath();
    try_(a) {
        makeDir();
    }
    catch_(a) {
        /* Another thread may have made it meanwhile. */
        if (CSException::current().getErrorCode() != EEXIST || !exists(&dir) || !dir)
            throw_();
    }
}

// Works depth first: each subdirectory is emptied before it is removed. With keepDirectories the
// directory tree stays and every file in it goes.
void CSPath::removeEntries(bool keepDirectories) {
    enter_();
    CSRef<CSDirectory> dir(openDirectory());
    while (dir->next()) {
        CSRef<CSPath> entry(newEntryPath(dir.get()));
        if (dir->entryIsDir()) {
            entry->removeEntries(keepDirectories);
            if (!keepDirectories)
                sys_removeDir(entry->getCString());
        } else {
            /* Files, and links themselves: what a link points to is never touched. */
            entry->removeFile();
        }
    }
}

bool CSPath::isWalkableDir() {
    enter_();
    bool dir = false;
    // A link is refused even when it points at a directory, so tree walks never follow one. A
    // missing path returns false, and an existing non-directory throws.
    if (isLink())
        CSException::throwFileError(CS_CONTEXT, getCString(), ENOTDIR);
    if (!exists(&dir))
        return false;
    if (!dir)
        CSException::throwFileError(CS_CONTEXT, getCString(), ENOTDIR);
    return true;
}

void CSPath::emptyDir() {
    enter_();
    if (isWalkableDir())
        removeEntries(false);
}

void CSPath::emptyPath() {
    enter_();
    if (isWalkableDir())
        removeEntries(true);
}

void CSPath::removeDir() {
    enter_();
    emptyDir();
    sys_removeDir(getCString());
}

void CSPath::remove() {
    enter_();
    bool dir = false;
    // A link is removed as a file whatever it points to; a missing path is left alone without
    // error.
    if (isLink() || (exists(&dir) && !dir))
        removeFile();
    else if (dir)
        removeDir();
}

void CSPath::copyEntries(CSPath *target, bool overwrite) {
    enter_();
    CSRef<CSDirectory> dir(openDirectory());
    while (dir->next()) {
        CSRef<CSPath> entry(newEntryPath(dir.get()));
        /* A copy made inside the source itself is not copied again. */
        if (dir->entryIsDir() && !sys_isSameFile(entry->getCString(), target->getCString()))
            entry->copyDir(target, overwrite);
        else if (dir->entryIsFile())
            entry->copyFile(target, overwrite);
        // checkSignal runs after every entry, so a long copy reaches it regularly.
        if (CSThreadContext *context = CSThreadContext::current())
            context->checkSignal();
    }
}

void CSPath::copyDir(CSPath *destination, bool overwrite) {
    enter_();
    if (!exists())
        CSException::throwFileError(CS_CONTEXT, getCString(), ENOENT);
    // Called only for its throws: a link or non-directory source stops here.
    isWalkableDir();
    // The copy is a same-named directory inside the destination, so "/src/x" copied to "/dst"
    // becomes "/dst/x".
    CSRef<CSPath> target(newPath(newReference(destination), getNameCString()));
    // A link at the target name also counts as occupied.
    if (target->exists() || target->isLink()) {
        if (!overwrite)
            CSException::throwFileError(CS_CONTEXT, target->getCString(), EEXIST);
        // Refuses when the target is the source itself, which the remove below would otherwise
        // delete.
        if (sys_isSameFile(getCString(), target->getCString()))
            CSException::throwFileError(CS_CONTEXT, target->getCString(), EINVAL);
        target->remove();
    }
    target->makePath();
    copyEntries(target.get(), overwrite);
}

void CSPath::copyTo(CSPath *destination, bool overwrite) {
    enter_();
    bool dir = false;
    if (!exists(&dir))
        CSException::throwFileError(CS_CONTEXT, getCString(), ENOENT);
    if (dir)
        copyDir(destination, overwrite);
    else
        copyFile(destination, overwrite);
}

/* ---- renaming ---- */

void CSPath::moveTo(CSPath *destination) {
    enter_();
    // A link is moved as it stands, even when what it points to is gone.
    if (!exists() && !isLink())
        CSException::throwFileError(CS_CONTEXT, getCString(), ENOENT);
    bool destIsDir = false;
    // A destination that does not exist becomes the new name. An existing directory receives the
    // entry under its own name, and anything else fails with ENOTDIR.
    if (!destination->exists(&destIsDir)) {
        move(destination);
        return;
    }
    if (!destIsDir)
        CSException::throwFileError(CS_CONTEXT, destination->getCString(), ENOTDIR);
    CSRef<CSPath> target(newPath(newReference(destination), getNameCString()));
    // This check runs without the rename lock; move repeats it while holding the lock.
    if (target->exists())
        CSException::throwFileError(CS_CONTEXT, target->getCString(), EEXIST);
    move(target.get());
}

void CSPath::move(CSPath *newPath) {
    enter_();
    CSScopedLock guard(&gRenameLock);
    if (newPath->exists())
        CSException::throwFileError(CS_CONTEXT, newPath->getCString(), EEXIST);
    sys_rename(getCString(), newPath->getCString());
}

void CSPath::rename(const char *newName) {
    enter_();
    checkNewName(newName);
    const char *name = getNameCString();
    // The directory part keeps its trailing separator, so "/a/b" renamed to "c" gives "/a/" plus
    // "c", which is "/a/c".
    CSRef<CSString> directory(myString->left((uint32_t)(name - getCString())));
    CSRef<CSString> renamed(directory->concat(newName));
    if (renamed->length() >= CS_PATH_MAX)
        CSException::throwFileError(CS_CONTEXT, newName, ENAMETOOLONG);
    CSScopedLock guard(&gRenameLock);
    if (sys_exists(renamed->getCString(), nullptr))
        CSException::throwFileError(CS_CONTEXT, renamed->getCString(), EEXIST);
    sys_rename(getCString(), renamed->getCString());
    // The path object changes only after sys_rename has returned. If that call throws, the old
    // name stays and renamed releases the new string.
    myString->release();
    myString = renamed.detach();
}
