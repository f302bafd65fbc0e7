/*
 * Builds and queries the table that maps file extensions to MIME types, ignoring letter case.
 * loadFile opens the mapping file and feeds it through a buffered stream to a MimeFileExtensions
 * reader. The reader's setValue receives each word of a line, and setEOL marks each line end. Each
 * extension word becomes an owning MimeExtensionKey, added to the table with its own reference to
 * the line's type. lookup wraps the extension in a borrowing key and searches with it.
 */
#include "Mime_merq.h"

#include "CSException.h"
#include "CSFile.h"
#include "CSLog.h"
#include "CSPath.h"
#include "CSStream.h"
#include "CSString.h"

#include <cctype>
#include <cerrno>
#include <new>

MimeExtensionKey::MimeExtensionKey(CSString *extension)
    : myExtension(extension), myText(extension->getCString()) {}

MimeExtensionKey::~MimeExtensionKey() {
    if (myExtension)
        myExtension->release();
}

// The loop stops at the first difference or at the end of this key's text. "Jpg" against "JPG"
// gives 0, and "jp" against "jpg" gives 0 - 'G', which is negative. The unsigned char casts keep
// toupper's argument in range.
int32_t MimeExtensionKey::compare(CSOrderKey *other) {
    const unsigned char *a = reinterpret_cast<const unsigned char *>(myText);
    const unsigned char *b =
        reinterpret_cast<const unsigned char *>(static_cast<MimeExtensionKey *>(other)->myText);
    for (;; a++, b++) {
        int difference = toupper(*a) - toupper(*b);
        if (difference != 0 || !*a)
            return difference;
    }
}

MimeFileExtensions::~MimeFileExtensions() {
    if (myType)
        myType->release();
}

void MimeFileExtensions::setValue(uint32_t index, CSString *value) {
    enter_();
    if (index == 0) {
        if (myType)
            myType->release();
        myType = value;
        return;
    }
    // An extension with no type before it on its line is dropped, and the string it was given is
    // released.
    if (!myType) {
        value->release();
        return;
    }
    MimeExtensionKey *key = new (std::nothrow) MimeExtensionKey(value);
    if (!key) {
        value->release();
        CSException::throwOSError("MimeFileExtensions::setValue", __FILE__, __LINE__, ENOMEM);
    }
    // Each added key holds its own reference to the type, so releasing myType at a line end leaves
    // the table's entries intact.
    myType->retain();
    myTable->add(key, myType);
}

void MimeFileExtensions::setEOL() {
    if (myType)
        myType->release();
    myType = nullptr;
}

void MimeFileExtensions::loadFile(CSOrderedList *table, const char *fileName) {
    enter_();
    CSRef<CSPath> path(CSPath::newPath(fileName));
    if (!path->exists())
        cs_logf(CSLOG_ERROR, "Cannot find MIME/File extension mapping file: '%s'\n", fileName);
    CSRef<CSFile> file(path->openFile(CSFile::READONLY));
    CSRef<MimeFileExtensions> reader(new (std::nothrow) MimeFileExtensions(table));
    if (!reader)
        CSException::throwOSError("MSNetwork::loadMimeFileExtensionMapping", __FILE__, __LINE__, ENOMEM);
    // retained() gives the stream its own reference to the file, separate from the one the CSRef
    // drops at scope end.
    CSInputStream *input = CSFileInputStream::newStream(file.retained());
    reader->load(CSBufferedInputStream::newStream(input));
}

CSString *MimeFileExtensions::lookup(const CSOrderedList *table, const char *extension) {
    if (!table || !extension)
        return nullptr;
    MimeExtensionKey key(extension);
    return static_cast<CSString *>(table->find(&key));
}
