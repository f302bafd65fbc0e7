/*
 * A scripted HTTP server on a loopback port for the client library's tests.
 * One thread accepts connections one after another and reads requests on each;
 * for every request the test's handler decides the reply: the bytes to send,
 * and whether the connection is closed afterwards (without saying so, as a
 * server that timed out would). An optional early handler sees the head first
 * and may refuse the request at once, without reading its body, as the real
 * server refuses a bad key code.
 * Requests are recorded (method, URI, headers by lower-case name, body).
 *
 * Thread-safety: the handler runs on the server thread; the record is locked.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct FakeRequest {
    std::string method;
    std::string uri;
    std::map<std::string, std::string> headers; /* names in lower case */
    std::string body;

    std::string header(const std::string &name) const {
        auto found = headers.find(name);
        return found == headers.end() ? "" : found->second;
    }
    bool has(const std::string &name) const { return headers.count(name) != 0; }
};

struct FakeReply {
    std::string bytes;
    bool close = false; /* close the connection after the reply */
};

/* A reply with Content-Length; `headers` are whole lines without their line end. */
inline std::string httpReply(int status, const std::string &reason, const std::vector<std::string> &headers,
                             const std::string &body) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const std::string &header : headers)
        text += header + "\r\n";
    return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string htmlPage(int status, const std::string &reason, const std::string &message) {
    return "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head><title>" +
           std::to_string(status) + " " + reason + "</title></head><body><h1>" + reason + "</h1><p>" +
           message + "</p></body></html>";
}

inline std::string errorDocument(int status, const std::string &reason, int code, const std::string &message,
                                 const std::string &extra = "") {
    return "<?xml version='1.0' encoding='UTF-8' ?><brimvault><httpstatus>" + std::to_string(status) + " " +
           reason + "</httpstatus><status>0</status><exception><errorcode>" + std::to_string(code) +
           "</errorcode><message>" + message + "</message></exception>" + extra + "</brimvault>";
}

class FakeServer {
public:
    using Handler = std::function<FakeReply(const FakeRequest &)>;
    /* Returns the refusal to send before the body is read, or "" to go on. */
    using EarlyHandler = std::function<std::string(const FakeRequest &)>;

    explicit FakeServer(Handler handler, EarlyHandler early = nullptr)
        : myHandler(std::move(handler)), myEarly(std::move(early)) {
        myListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(myListener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(myListener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
            listen(myListener, 16) == 0 &&
            getsockname(myListener, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            myPort = ntohs(address.sin_port);
        myThread = std::thread([this] { serve(); });
    }

    ~FakeServer() {
        myStopping = true;
        shutdown(myListener, SHUT_RDWR);
        /* A connection the client keeps open would hold the thread in its next read. */
        int current = myCurrent.load();
        if (current >= 0)
            shutdown(current, SHUT_RDWR);
        myThread.join();
        close(myListener);
    }

    int port() const { return myPort; }
    std::string address() const { return "127.0.0.1:" + std::to_string(myPort); }
    int connections() const { return myConnections; }
    std::vector<FakeRequest> requests() {
        std::lock_guard<std::mutex> guard(myMutex);
        return myRequests;
    }

private:
    void serve() {
        while (!myStopping) {
            int fd = accept4(myListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            myConnections++;
            myCurrent = fd;
            if (!myStopping)
                serveConnection(fd);
            myCurrent = -1;
            close(fd);
        }
    }

    /* Reads until `buffer` holds a whole head; false at the end of the connection. */
    bool readHead(int fd, std::string *buffer, size_t *headEnd) {
        for (;;) {
            size_t end = buffer->find("\r\n\r\n");
            if (end != std::string::npos) {
                *headEnd = end + 4;
                return true;
            }
            char piece[4096];
            ssize_t n = recv(fd, piece, sizeof(piece), 0);
            if (n <= 0)
                return false;
            buffer->append(piece, (size_t)n);
        }
    }

    static FakeRequest parseHead(const std::string &head) {
        FakeRequest request;
        size_t lineEnd = head.find("\r\n");
        std::string line = head.substr(0, lineEnd);
        size_t space = line.find(' ');
        request.method = line.substr(0, space);
        request.uri = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
        size_t at = lineEnd + 2;
        while (at < head.size()) {
            size_t end = head.find("\r\n", at);
            std::string header = head.substr(at, end - at);
            at = end + 2;
            size_t colon = header.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = header.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return (char)tolower(c); });
            request.headers[name] = header.substr(header.find_first_not_of(' ', colon + 1));
        }
        return request;
    }

    void serveConnection(int fd) {
        std::string buffer;
        for (;;) {
            size_t headEnd;
            if (!readHead(fd, &buffer, &headEnd))
                return;
            FakeRequest request = parseHead(buffer.substr(0, headEnd));
            buffer.erase(0, headEnd);
            std::string refusal = myEarly ? myEarly(request) : "";
            if (!refusal.empty()) {
                record(request);
                send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
                shutdown(fd, SHUT_WR);
                return;
            }
            size_t length = request.has("content-length") ? std::stoul(request.header("content-length")) : 0;
            while (buffer.size() < length) {
                char piece[65536];
                ssize_t n = recv(fd, piece, sizeof(piece), 0);
                if (n <= 0)
                    return;
                buffer.append(piece, (size_t)n);
            }
            request.body = buffer.substr(0, length);
            buffer.erase(0, length);
            record(request);
            FakeReply reply = myHandler(request);
            send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
            if (reply.close) {
                shutdown(fd, SHUT_WR);
                return;
            }
        }
    }

    void record(const FakeRequest &request) {
        std::lock_guard<std::mutex> guard(myMutex);
        myRequests.push_back(request);
    }

    Handler myHandler;
    EarlyHandler myEarly;
    int myListener = -1;
    int myPort = 0;
    std::atomic<bool> myStopping{false};
    std::atomic<int> myConnections{0};
    std::atomic<int> myCurrent{-1};
    std::mutex myMutex;
    std::vector<FakeRequest> myRequests;
    std::thread myThread;
};
