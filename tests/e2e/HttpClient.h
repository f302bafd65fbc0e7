/*
 * A minimal HTTP/1.1 client for end-to-end tests: it connects to a loopback
 * port, sends raw bytes exactly as given, and reads one reply at a time
 * (status line, headers, and a body of Content-Length bytes, or up to the end
 * of the connection when there is none), each read bounded by a receive
 * time-out. The connection stays open for further requests.
 *
 * Thread-safety: none; one test thread uses a client.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

struct HttpReply {
    std::string statusLine;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    /* The first header of that name (ignoring case), or "". */
    std::string header(const std::string &name) const;
    bool hasHeader(const std::string &name) const;
};

class HttpClient {
public:
    /* Default receive time-out (milliseconds). */
    static constexpr int DEFAULT_TIMEOUT_MS = 10000;
    /* Largest reply head the client accepts (bytes). */
    static constexpr size_t MAX_HEAD = 65536;

    explicit HttpClient(int port, int timeoutMs = DEFAULT_TIMEOUT_MS)
        : myPort(port), myTimeoutMs(timeoutMs) {}
    ~HttpClient() { close(); }
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    bool connect();
    bool isConnected() const { return myFD >= 0; }
    /* Sends all bytes; false when the connection failed. */
    bool send(const std::string &bytes);
    /* Reads the next reply; false on time-out, end of connection or a malformed head (see error()). */
    bool readReply(HttpReply *reply);
    /* send() then readReply(). */
    bool request(const std::string &bytes, HttpReply *reply);
    /* True when the server closes or resets the connection (read to its end) within the time-out. */
    bool waitClosedByPeer();
    /* Ends the sending side; replies can still be read. */
    void shutdownSend();
    void close();
    void setTimeout(int timeoutMs) { myTimeoutMs = timeoutMs; }
    const std::string &error() const { return myError; }

private:
    /* Appends what arrives to myBuffer; 0 at the end (or reset) of the connection, -1 on error or time-out.
     */
    int receive();
    bool fail(const std::string &why);

    int myPort;
    int myTimeoutMs;
    int myFD = -1;
    std::string myBuffer; /* received and not yet consumed */
    std::string myError;
};
