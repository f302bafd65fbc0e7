/*
 * Implements the test HTTP client over a blocking loopback TCP socket. connect() opens the socket,
 * send() writes everything, and readReply() pulls bytes through receive() into myBuffer until a
 * whole head is there, then parses the status line and header fields and takes the body by
 * Content-Length or up to the connection's end. Bytes past one reply stay in myBuffer, so the next
 * readReply() starts from them before asking the socket for more. Failures record their message
 * through fail(), which error() then returns.
 */
#include "e2e/HttpClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/* Bytes read from the socket at a time. */
constexpr size_t RECEIVE_CHUNK = 16384;

// Strips spaces and tabs at the start and spaces, tabs and carriage returns at the end; all-blank
// text gives "". For example "  spaced value " becomes "spaced value".
std::string trim(const std::string &text) {
    size_t start = text.find_first_not_of(" \t");
    size_t end = text.find_last_not_of(" \t\r");
    return start == std::string::npos ? std::string() : text.substr(start, end - start + 1);
}

// Statuses whose replies have no body whatever the headers say: every 1xx, 204 and 304.
// readReply() returns right after their head.
bool hasNoBody(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

} // namespace

// Linear scan in received order with names compared ignoring ASCII case, so "content-length"
// matches "Content-Length"; the first match wins.
std::string HttpReply::header(const std::string &name) const {
    for (const auto &field : headers) {
        if (strcasecmp(field.first.c_str(), name.c_str()) == 0)
            return field.second;
    }
    return std::string();
}

bool HttpReply::hasHeader(const std::string &name) const {
    for (const auto &field : headers) {
        if (strcasecmp(field.first.c_str(), name.c_str()) == 0)
            return true;
    }
    return false;
}

bool HttpClient::fail(const std::string &why) {
    myError = why;
    return false;
}

bool HttpClient::connect() {
    // Any earlier socket and its buffered bytes are dropped first, so a reconnect never sees
    // leftovers of the old connection.
    close();
    myFD = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (myFD < 0)
        return fail(std::string("socket: ") + strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)myPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(myFD, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        std::string why = std::string("connect: ") + strerror(errno);
        close();
        return fail(why);
    }
    int on = 1;
    // Sends small requests at once instead of letting Nagle's algorithm hold them; a failure here
    // is ignored.
    setsockopt(myFD, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return true;
}

bool HttpClient::send(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes writing to a closed peer fail with EPIPE instead of raising SIGPIPE;
        // a partial write loops on the rest.
        ssize_t sent = ::send(myFD, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        // A return of 0 also counts as failure, which keeps the loop from spinning without
        // progress.
        if (sent <= 0)
            return fail(std::string("send: ") + strerror(errno));
        done += (size_t)sent;
    }
    return true;
}

int HttpClient::receive() {
    pollfd waiting{myFD, POLLIN, 0};
    int ready;
    // The wait is bounded by myTimeoutMs; an interrupted poll starts again with the full time-out.
    do {
        ready = poll(&waiting, 1, myTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        fail("receive time-out");
        return -1;
    }
    char chunk[RECEIVE_CHUNK];
    ssize_t got;
    do {
        got = recv(myFD, chunk, sizeof(chunk), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && errno == ECONNRESET)
        return 0; /* a reset ends the connection as a close does */
    if (got < 0) {
        fail(std::string("recv: ") + strerror(errno));
        return -1;
    }
    myBuffer.append(chunk, (size_t)got);
    // Returns 1 when bytes arrived and 0 when recv returned 0, the peer's orderly end.
    return got > 0 ? 1 : 0;
}

bool HttpClient::readReply(HttpReply *reply) {
    *reply = HttpReply();
    if (myFD < 0)
        return fail("not connected");
    size_t headEnd;
    // The size check runs before each receive, so a head that never ends stops at most one
    // RECEIVE_CHUNK past MAX_HEAD.
    while ((headEnd = myBuffer.find("\r\n\r\n")) == std::string::npos) {
        if (myBuffer.size() > MAX_HEAD)
            return fail("reply head too long");
        int got = receive();
        if (got < 0)
            return false;
        if (got == 0)
            return fail(myBuffer.empty() ? "connection closed" : "connection closed inside the reply head");
    }
    std::string head = myBuffer.substr(0, headEnd);
    // The extra 4 drops the blank-line CRLFCRLF, leaving the body or the next reply at the
    // buffer's front.
    myBuffer.erase(0, headEnd + 4);

    size_t lineEnd = head.find("\r\n");
    reply->statusLine = head.substr(0, lineEnd);
    // At least 12 characters so the status code at offset 9 exists: "HTTP/1.1 200" is exactly 12,
    // and atoi reads "200".
    if (reply->statusLine.compare(0, 5, "HTTP/") != 0 || reply->statusLine.size() < 12)
        return fail("bad status line: " + reply->statusLine);
    reply->status = atoi(reply->statusLine.c_str() + 9);
    // Each pass takes the text after the previous CRLF up to the next one, or to the head's end
    // for the last field; a head of only a status line adds no fields.
    while (lineEnd != std::string::npos) {
        size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            return fail("bad header line: " + line);
        reply->headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }

    if (hasNoBody(reply->status))
        return true;
    if (reply->hasHeader("Content-Length")) {
        // strtoull stops at the first non-digit, so a value without leading digits gives 0 and an
        // empty body.
        size_t length = strtoull(reply->header("Content-Length").c_str(), nullptr, 10);
        while (myBuffer.size() < length) {
            int got = receive();
            if (got < 0)
                return false;
            if (got == 0)
                return fail("connection closed inside the body");
        }
        // Bytes past the length stay buffered for the next readReply().
        reply->body = myBuffer.substr(0, length);
        myBuffer.erase(0, length);
        return true;
    }
    // Without a length the body runs to the connection's end, and everything buffered, including
    // bytes received earlier, becomes the body.
    for (;;) {
        int got = receive();
        if (got < 0)
            return false;
        if (got == 0)
            break;
    }
    reply->body.swap(myBuffer);
    myBuffer.clear();
    return true;
}

bool HttpClient::request(const std::string &bytes, HttpReply *reply) {
    return send(bytes) && readReply(reply);
}

bool HttpClient::waitClosedByPeer() {
    if (myFD < 0)
        return true;
    // Data still arriving is appended to myBuffer and the loop goes on; only the end (true) or an
    // error or time-out (false) stops it.
    for (;;) {
        int got = receive();
        if (got <= 0)
            return got == 0;
    }
}

void HttpClient::shutdownSend() {
    if (myFD >= 0)
        shutdown(myFD, SHUT_WR);
}

void HttpClient::close() {
    if (myFD >= 0) {
        ::close(myFD);
        myFD = -1;
    }
    myBuffer.clear();
}
