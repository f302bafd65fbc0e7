/*
 * POST: commands carried in the request body. A body that begins with no
 * keyword is taken to be encrypted with the server key; it is decrypted and
 * examined again, and the reply to a decrypted request is encrypted the same
 * way. REMOVE, RENAME and DELETE act on the file or space named by the URL and
 * need a session; repeating one of them after it succeeded is a success too.
 */
#include "ConnectionHandler_merq.h"
#include "SpaceDeletion_merq.h"
#include "config_merq.h"
#include "merq_errors.h"

#include "CSAES.h"
#include "CSException.h"
#include "CSFile.h"
#include "CSHTTPStream.h"
#include "CSPath.h"
#include "CSString.h"
#include "CSSys.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr int32_t STATUS_OK = 200;
/* Characters of a RENAME's new name that are kept. */
constexpr uint32_t NEW_NAME_MAX = 259;

enum class PostCommand { None, Login, Remove, Rename, Delete, XML };

struct Keyword {
    const char *text;
    PostCommand command;
};

/* Compared in this order, case-sensitively, with the start of the body. */
constexpr Keyword KEYWORDS[] = {
    {"LOGIN", PostCommand::Login},   {"REMOVE", PostCommand::Remove}, {"RENAME", PostCommand::Rename},
    {"DELETE", PostCommand::Delete}, {"<?xml", PostCommand::XML},
};

PostCommand findCommand(const char *body) {
    for (const Keyword &keyword : KEYWORDS) {
        if (strncmp(body, keyword.text, strlen(keyword.text)) == 0)
            return keyword.command;
    }
    return PostCommand::None;
}

/* The 16-byte key made from the server password's hexadecimal digest. */
void serverKey(uint8_t key[CSAES_KEY_SIZE]) {
    const char *password = SystemParameters::getServerPassword();
    memset(key, 0, CSAES_KEY_SIZE);
    cs_hex_to_bin(key, CSAES_KEY_SIZE, password, strlen(password));
}

/* Replaces the body with its plaintext; throws the codec's error. */
void decryptBody(CSStringBuffer *body) {
    enter_();
    uint8_t key[CSAES_KEY_SIZE];
    serverKey(key);
    uint32_t length = body->length();
    uint32_t capacity = length > (uint32_t)CSAES_OVERHEAD ? length - CSAES_OVERHEAD : 0;
    CSStaticStringBuffer plain;
    plain.setLength(capacity + 1);
    int32_t plainLength = CSAESBuffer::decodeBuffer(key, body->data(), (int32_t)length,
                                                    plain.getBuffer(false), (int32_t)capacity);
    body->setLength(0);
    body->append(plain.data(), (uint32_t)plainLength);
}

/* Replaces the prepared reply body with its encrypted form. */
void encryptReply(CSHTTPOutputStream *output) {
    enter_();
    uint8_t key[CSAES_KEY_SIZE];
    serverKey(key);
    uint32_t length = output->getBodyLength();
    uint32_t capacity = length + CSAES_OVERHEAD;
    CSStaticStringBuffer sealed;
    sealed.setLength(capacity);
    int32_t sealedLength = CSAESBuffer::encodeBuffer(key, output->getBodyData(), (int32_t)length,
                                                     sealed.getBuffer(false), (int32_t)capacity);
    sealed.setLength((uint32_t)sealedLength);
    output->setBody(&sealed);
}

/*
 * A new name stays in the directory of the file it renames: it must be a
 * plain name, neither empty nor "." or "..", without separators of either kind.
 */
void checkNewName(const char *name) {
    enter_();
    bool plain = *name && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
    for (const char *p = name; plain && *p; p++)
        plain = !CSSys::isSeparator(*p);
    if (!plain)
        CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_ILLEGAL_PATH, "Illegal path: %s", name);
}

/*
 * A request path such as "7/" or "7/." names the space's directory itself;
 * renamed, it would leave the space and could take the name of a file of the
 * repository ("space-db.NEW_VERSION", "restored").
 */
void checkNotSpaceDirectory(CSPath *path, uint32_t spaceID, const char *requestPath) {
    enter_();
    CSRef<CSPath> spaceDirectory(SystemParameters::newSpaceDirectory(spaceID));
    if (strcmp(path->getCString(), spaceDirectory->getCString()) == 0)
        CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_ILLEGAL_PATH, "Illegal path: %s", requestPath);
}

/*
 * The file opened for writing and exclusively locked, so that an upload of it
 * finishes first; null when it does not exist (also when it vanished while we
 * waited for the lock).
 */
CSFile *openLockedFile(CSPath *path) {
    enter_();
    CSRef<CSFile> file;
    try_(a) {
        file.reset(path->openFile(0));
    }
    catch_(a) {
        int32_t err = CSException::current().getErrorCode();
        if (err != ENOENT && err != ENOTDIR)
            throw_();
        return nullptr;
    }
    file->lock();
    if (!path->exists())
        return nullptr;
    return file.detach();
}

} // namespace

void MSConnectionHandler::handlePost() {
    enter_();
    CSException::current().setErrorCode(0);
    prepareReply(false);
    parseRequestURI();
    sendContinue();
    CSHTTPInputStream *input = getInput();
    input->readBody();
    CSStringBuffer *body = input->getBodyBuffer();

    bool decrypted = false;
    PostCommand command = findCommand(body->getBuffer(true));
    if (command == PostCommand::None) {
        decryptBody(body);
        decrypted = true;
        command = findCommand(body->getBuffer(true));
    }
    switch (command) {
    case PostCommand::Login:
        doLogin();
        break;
    case PostCommand::Remove:
        doRemove();
        break;
    case PostCommand::Rename:
        doRename();
        break;
    case PostCommand::Delete:
        doDeleteSpace();
        break;
    case PostCommand::XML:
        doXMLCommand(decrypted);
        break;
    case PostCommand::None: {
        char preview[CS_ELLIPSIS_FIELD];
        cs_strcpy_ellipsis(preview, body->getBuffer(true), body->length());
        CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_BAD_REQUEST,
                                     "POST data does not contain valid request: %s", preview);
    }
    }
    if (decrypted && getOutput()->getBodyLength() > 0)
        encryptReply(getOutput());
}

void MSConnectionHandler::doRemove() {
    enter_();
    verifySession();
    CSRef<CSPath> path(newRequestPath());
    bool isDir = false;
    if (path->exists(&isDir) && isDir)
        CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_ILLEGAL_PATH, "Cannot remove a directory: %s",
                                     getPath()->getCString());
    CSRef<CSFile> file(openLockedFile(path.get()));
    if (!file) {
        writeReply(true, STATUS_OK, "Already removed");
        return;
    }
    uint64_t size = file->getEOF();
    path->removeFile();
    SystemParameters::updateDiskUsage(size, 0);
    writeReply(true, STATUS_OK, "Removed OK");
}

void MSConnectionHandler::doRename() {
    enter_();
    verifySession();
    const char *body = getInput()->getBodyBuffer()->getBuffer(true) + strlen("RENAME");
    while (*body == '\r' || *body == '\n')
        body++;
    char newName[NEW_NAME_MAX + 1];
    uint32_t length = 0;
    while (length < NEW_NAME_MAX && body[length] && body[length] != '\r' && body[length] != '\n') {
        newName[length] = body[length];
        length++;
    }
    newName[length] = 0;
    checkNewName(newName);

    CSRef<CSPath> path(newRequestPath());
    checkNotSpaceDirectory(path.get(), getSpaceID(), getPath()->getCString());
    bool isDir = false;
    if (!path->exists(&isDir)) {
        writeReply(true, STATUS_OK, "Already renamed");
        return;
    }
    CSRef<CSFile> file;
    if (!isDir) {
        file.reset(openLockedFile(path.get()));
        if (!file) {
            writeReply(true, STATUS_OK, "Already renamed");
            return;
        }
    }
    path->rename(newName);
    writeReply(true, STATUS_OK, "Renamed OK");
}

void MSConnectionHandler::doDeleteSpace() {
    enter_();
    verifySession();
    const char *path = getPath() ? getPath()->getCString() : "";
    for (const char *p = path; *p; p++) {
        if (CSSys::isSeparator(*p) && p[1])
            CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_BAD_REQUEST, "Bad URL for delete space: %s",
                                         path);
    }
    if (markSpaceForDeletion(getSpaceID()))
        writeReply(true, STATUS_OK, "Delete OK");
    else
        writeReply(true, STATUS_OK, "Already deleted");
}
