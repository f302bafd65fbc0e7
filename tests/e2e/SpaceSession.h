/*
 * Test helpers for requests that need a space and a login session: spaces
 * written into the test repository's "space-db" (through SpaceDatabase, in
 * the test process, before the server starts), a client that logs in and
 * follows the key-code chain, the server-key codec for encrypted POST bodies,
 * and a raw exchange that reads a reply up to the end of the connection.
 *
 * The test program must have a thread context (include "TestContext.h").
 *
 * Thread-safety: none; one test thread uses a session.
 */
#pragma once

#include "e2e/HttpClient.h"
#include "e2e/MerqServer.h"

#include "CSAES.h"
#include "CSMD5.h"
#include "CSString.h"
#include "Space_merq.h"
#include "config_merq.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

/* A space of the test repository and its key. */
struct TestSpace {
    uint32_t id = 0;
    uint8_t key[BVSpace::KEY_SIZE] = {};
};

/* Creates `count` spaces in the repository the configuration file names; call before start(). */
inline std::vector<TestSpace> createTestSpaces(const std::string &configPath, int count) {
    SystemParameters::setDefaults();
    SystemParameters::loadConfig(configPath.c_str());
    SpaceDatabase::loadSpaces();
    std::vector<TestSpace> spaces;
    for (int i = 0; i < count; i++) {
        TestSpace space;
        char keyText[BVSpace::KEY_TEXT_SIZE];
        space.id = SpaceDatabase::createSpace("test space", keyText);
        cs_hex_to_bin(space.key, sizeof(space.key), keyText, strlen(keyText));
        spaces.push_back(space);
    }
    SpaceDatabase::freeSpaces();
    return spaces;
}

/* The server key: the configured password digest as 16 bytes. */
inline void serverKey(uint8_t key[CSAES_KEY_SIZE]) {
    cs_hex_to_bin(key, CSAES_KEY_SIZE, MerqServer::PASSWORD_MD5, strlen(MerqServer::PASSWORD_MD5));
}

inline std::string encryptWithServerKey(const std::string &plain) {
    uint8_t key[CSAES_KEY_SIZE];
    serverKey(key);
    std::string sealed(plain.size() + CSAES_OVERHEAD, '\0');
    int32_t n = CSAESBuffer::encodeBuffer(key, plain.data(), (int32_t)plain.size(), &sealed[0],
                                          (int32_t)sealed.size());
    sealed.resize((size_t)n);
    return sealed;
}

inline std::string decryptWithServerKey(const std::string &sealed) {
    uint8_t key[CSAES_KEY_SIZE];
    serverKey(key);
    std::string plain(sealed.size() > (size_t)CSAES_OVERHEAD ? sealed.size() - CSAES_OVERHEAD : 0, '\0');
    int32_t n = CSAESBuffer::decodeBuffer(key, sealed.data(), (int32_t)sealed.size(), &plain[0],
                                          (int32_t)plain.size());
    plain.resize((size_t)n);
    return plain;
}

/* The answer to key code `codeHex` of a space: MD5 text of (code XOR key), zero bytes made 1. */
inline std::string keyCodeAnswer(const std::string &codeHex, const uint8_t key[BVSpace::KEY_SIZE]) {
    uint8_t code[BVSpace::KEY_SIZE] = {};
    cs_hex_to_bin(code, sizeof(code), codeHex.c_str(), codeHex.size());
    for (size_t i = 0; i < sizeof(code); i++) {
        code[i] ^= key[i];
        if (code[i] == 0)
            code[i] = 1;
    }
    MD5Context md5;
    md5Init(&md5);
    md5Update(&md5, code, sizeof(code));
    md5Final(&md5);
    return md5.digestText;
}

/* Whether `received` holds a whole final reply (an interim "100 Continue" without body is skipped). */
inline bool holdsFinalReply(const std::string &received) {
    size_t start = 0;
    for (;;) {
        size_t headEnd = received.find("\r\n\r\n", start);
        if (headEnd == std::string::npos)
            return false;
        std::string head = received.substr(start, headEnd - start);
        size_t lengthAt = head.find("\r\nContent-Length: ");
        if (lengthAt == std::string::npos) {
            if (head.compare(0, 12, "HTTP/1.1 100") != 0)
                return false;
            start = headEnd + 4;
            continue;
        }
        size_t length = strtoull(head.c_str() + lengthAt + 18, nullptr, 10);
        return received.size() >= headEnd + 4 + length;
    }
}

/*
 * Sends `request` on a new connection and returns what came back until a whole
 * final reply arrived or the server closed the connection. `later` is sent
 * after `laterDelayMs`; with `shutdownAfterSend` the sending side is closed.
 */
inline std::string rawExchange(int port, const std::string &request, int timeoutMs = 10000,
                               bool shutdownAfterSend = false, const std::string &later = "",
                               int laterDelayMs = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    auto sendAll = [fd](const std::string &bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += (size_t)n;
        }
        return true;
    };
    if (connect(fd, (sockaddr *)&address, sizeof(address)) == 0 && sendAll(request)) {
        if (!later.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(laterDelayMs));
            sendAll(later);
        }
        if (shutdownAfterSend)
            shutdown(fd, SHUT_WR);
        pollfd p = {fd, POLLIN, 0};
        char buffer[4096];
        while (!holdsFinalReply(received) && poll(&p, 1, timeoutMs) > 0) {
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            received.append(buffer, (size_t)n);
        }
    }
    close(fd);
    return received;
}

/* One client of a space: its connection, its session and the key code it must answer next. */
class SpaceSession {
public:
    /* With `logIn` the constructor logs in at once (a failure fails the test). */
    SpaceSession(int port, const TestSpace &space, bool logIn = false) : mySpace(space), myClient(port) {
        if (logIn) {
            EXPECT_TRUE(login());
        }
    }

    /* "/repo1/<id>/" followed by `file`. */
    std::string url(const std::string &file) const {
        return "/repo1/" + std::to_string(mySpace.id) + "/" + file;
    }

    /* POST "LOGIN"; true when a session and a first code came back. */
    bool login() {
        HttpReply reply = send("POST", url(""), "LOGIN", "", false);
        mySession = reply.header("P1Session");
        myCode = reply.header("P1NextCode");
        return reply.status == 200 && !mySession.empty() && myCode.size() == 2 * BVSpace::KEY_SIZE;
    }

    /* A request with the session headers; a P1NextCode in the reply becomes the next code. */
    HttpReply request(const std::string &method, const std::string &file, const std::string &body,
                      const std::string &headers = "") {
        return send(method, url(file), body, headers, true);
    }
    HttpReply put(const std::string &file, const std::string &body, const std::string &headers = "") {
        return request("PUT", file, body, headers);
    }
    HttpReply post(const std::string &file, const std::string &body) { return request("POST", file, body); }
    /* A GET needs no session. */
    HttpReply get(const std::string &file, const std::string &headers = "") {
        return send("GET", url(file), "", headers, false);
    }

    /* The head of a request carrying the session headers, for tests that send bytes themselves. */
    std::string sessionHead(const std::string &method, const std::string &file, uint64_t contentLength,
                            const std::string &headers = "") const {
        return method + " " + url(file) +
               " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(contentLength) +
               "\r\nP1Session: " + mySession + "\r\nP1KeyCode: " + answer() + "\r\n" + headers + "\r\n";
    }
    /* Takes the next code after an exchange made with sessionHead(). */
    void setCode(const std::string &code) { myCode = code; }

    std::string answer() const { return keyCodeAnswer(myCode, mySpace.key); }
    const std::string &code() const { return myCode; }
    const std::string &session() const { return mySession; }
    HttpClient &client() { return myClient; }

private:
    HttpReply send(const std::string &method, const std::string &target, const std::string &body,
                   const std::string &headers, bool withSession) {
        if (!myClient.isConnected()) {
            EXPECT_TRUE(myClient.connect());
        }
        std::string head = method + " " + target +
                           " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n";
        if (withSession)
            head += "P1Session: " + mySession + "\r\nP1KeyCode: " + answer() + "\r\n";
        HttpReply reply;
        bool ok = myClient.request(head + headers + "\r\n" + body, &reply);
        EXPECT_TRUE(ok) << myClient.error();
        if (reply.hasHeader("P1NextCode"))
            myCode = reply.header("P1NextCode");
        /* The server closes the connection after every error reply. */
        if (!ok || reply.status >= 300)
            myClient.close();
        return reply;
    }

    TestSpace mySpace;
    HttpClient myClient;
    std::string mySession;
    std::string myCode;
};
