/*
 * Small helpers shared by the unit tests: errorOf() runs a piece of work in a
 * try frame and returns the error code it threw (0: none) and, on request, its
 * message; LogCapture sends the process log to a temporary file while it
 * lives; readFile() and writeFile() read and write whole files with the
 * standard library, independently of the code under test; freeLoopbackPort()
 * finds a TCP port of 127.0.0.1 that nothing listens on (0 when none);
 * exitStatusOf() turns a waited-for child's status into one number.
 *
 * The test program must have a thread context (include "TestContext.h").
 *
 * Thread-safety: LogCapture reads its file under the log's lock, so threads
 * that still log do not disturb it; the rest keeps no state.
 */
#pragma once

#include "CSException.h"
#include "CSLog.h"

#include <arpa/inet.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

template <class Work> int32_t errorOf(Work &&work, std::string *message = nullptr) {
    int32_t code = 0;
    try_(a) {
        work();
    }
    catch_(a) {
        code = CSException::current().getErrorCode();
        if (message)
            *message = CSException::current().getMessage();
    }
    return code;
}

class LogCapture {
public:
    LogCapture() : myFile(tmpfile()) { CSL.setStream(myFile); }
    ~LogCapture() {
        CSL.setStream(nullptr);
        fclose(myFile);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    /* Everything written to the log since the capture began. */
    std::string text() {
        CSL.lock();
        fflush(myFile);
        rewind(myFile);
        std::string out;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof(buffer), myFile)) > 0;)
            out.append(buffer, n);
        CSL.unlock();
        return out;
    }

private:
    FILE *myFile;
};

/* The whole file; "" when it cannot be read. */
inline std::string readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/* Replaces the file with `text`, making the missing directories above it. */
inline void writeFile(const std::filesystem::path &path, const std::string &text) {
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline int freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

/* A child's exit status from waitpid(); 128 + the signal when it was killed; -1 otherwise. */
inline int exitStatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}
