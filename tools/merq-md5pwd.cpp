/*
 * merq-md5pwd: prints the MD5 digest (32 uppercase hexadecimal characters) of
 * a password, the form the server's "server-password" parameter takes. The
 * password is the single argument or, without one, the first line of standard
 * input with its line end removed (so it stays out of the process list).
 */
#include "CSMD5.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

constexpr uint32_t UPDATE_PIECE = 1u << 20; /* bytes per md5Update call */

const char USAGE[] =
    "usage: merq-md5pwd [password]   (without one, the password is read from standard input)\n";

void printDigest(const std::string &password) {
    MD5Context context;
    md5Init(&context);
    for (size_t at = 0; at < password.size(); at += UPDATE_PIECE)
        md5Update(&context, password.data() + at,
                  uint32_t(std::min<size_t>(UPDATE_PIECE, password.size() - at)));
    md5Final(&context);
    std::printf("%s\n", context.digestText);
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc > 2) {
        std::fputs(USAGE, stderr);
        return 1;
    }
    std::string password;
    if (argc == 2) {
        password = argv[1];
    } else if (!std::getline(std::cin, password)) {
        std::fputs("merq-md5pwd: no password on standard input\n", stderr);
        return 1;
    } else if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    printDigest(password);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
