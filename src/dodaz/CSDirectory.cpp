/*
 * Builds a directory listing for the text of a path: newDirectory takes over the path and keeps a
 * retained reference to its string. open hands that text to CSSysDir, and the destructor closes
 * before releasing the string.
 */
#include "CSDirectory.h"
#include "CSException.h"
#include "CSPath.h"
#include "CSString.h"

#include <cerrno>
#include <new>

CSDirectory *CSDirectory::newDirectory(CSPath *path) {
    enter_();
    CSRef<CSPath> owned(path);
    CSString *text = path->getString();
    CSDirectory *dir = new (std::nothrow) CSDirectory(text);
    if (!dir)
        CSException::throwOSError(CS_CONTEXT, ENOMEM);
    // The reference is taken only after allocation succeeded, so a failure leaves the string's
    // count unchanged.
    text->retain();
    return dir;
}

CSDirectory::~CSDirectory() {
    close();
    myPath->release();
}

void CSDirectory::open() {
    enter_();
    CSSysDir::open(myPath->getCString());
}

bool CSDirectory::exists() {
    enter_();
    CSRef<CSPath> path(CSPath::newPath(myPath->getCString()));
    return path->exists();
}

const char *CSDirectory::getPathCString() const {
    return myPath->getCString();
}
