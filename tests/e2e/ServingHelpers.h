/*
 * Small helpers for the end-to-end tests of serving and download: request
 * texts, the element values of a reply document, the expected error document
 * and a "space-db" that holds given spaces (so that a test can name a space
 * without logging in). Plain functions on strings; nothing is shared.
 */
#pragma once

#include "Space_merq.h"
#include "e2e/HttpClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace serving {

/* The repository prefix of the default repository name. */
inline const std::string PREFIX = "/repo1/";

inline std::string get(const std::string &uri, const std::string &headers = "") {
    return "GET " + uri + " HTTP/1.1\r\nHost: merq\r\n" + headers + "\r\n";
}

/* The text between <name> and </name>, or "<none>" when the element is absent. */
inline std::string element(const std::string &document, const std::string &name) {
    size_t start = document.find("<" + name + ">");
    size_t end = document.find("</" + name + ">");
    if (start == std::string::npos || end == std::string::npos)
        return "<none>";
    start += name.size() + 2;
    return document.substr(start, end - start);
}

inline std::string pingDocument() {
    return "<?xml version='1.0' encoding='UTF-8' ?><brimvault><httpstatus>200 OK</httpstatus>"
           "<intresult>0</intresult><message>Ping OK</message></brimvault>";
}

/* An XML error reply: status, the error code and message, and no header but Connection and Content-Length. */
inline void expectErrorReply(const HttpReply &reply, int status, int errorCode, const std::string &message) {
    EXPECT_EQ(reply.status, status) << reply.statusLine;
    EXPECT_EQ(element(reply.body, "errorcode"), std::to_string(errorCode)) << reply.body;
    EXPECT_EQ(element(reply.body, "message"), message) << reply.body;
    ASSERT_EQ(reply.headers.size(), 2u) << reply.statusLine;
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
}

/* "space-db" text for spaces with these numbers (keys are zero bytes). */
inline std::string spaceDatabase(const std::vector<uint32_t> &ids) {
    std::string text;
    uint32_t highest = 0;
    for (uint32_t id : ids) {
        BVSpace space(id);
        char key[BVSpace::ENCRYPTED_KEY_TEXT_SIZE];
        BVSpace::encryptKey(&space, key);
        text += std::to_string(id) + "\tspace\t" + key + "\n";
        highest = id > highest ? id : highest;
    }
    return text + std::to_string(highest) + "\t\t\n";
}

} // namespace serving
