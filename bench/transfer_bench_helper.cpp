/*
 * Helper of bench/transfer_bench.sh (not a benchmark itself):
 *   transfer_bench_helper space CONFIG     creates a space in the repository that the
 *                                           configuration file names; prints "ID KEY"
 *   transfer_bench_helper answer CODE KEY  prints the key-code answer for CODE (16 hex
 *                                           digits) under the space key KEY (16 hex digits)
 * Exit status 0 on success, 1 with a message on standard error otherwise.
 */
#include "CSException.h"
#include "CSString.h"
#include "CSThread.h"
#include "Session_merq.h"
#include "Space_merq.h"
#include "config_merq.h"

#include <cstdio>
#include <cstring>

namespace {

int createSpace(const char *config) {
    enter_();
    int status = 1;
    try_(a) {
        SystemParameters::setDefaults();
        SystemParameters::loadConfig(config);
        SpaceDatabase::loadSpaces();
        char key[BVSpace::KEY_TEXT_SIZE];
        uint32_t id = SpaceDatabase::createSpace("transfer bench", key);
        printf("%u %s\n", (unsigned)id, key);
        SpaceDatabase::freeSpaces();
        status = 0;
    }
    catch_(a) {
        fprintf(stderr, "%s\n", CSException::current().getMessage());
    }
    return status;
}

int printAnswer(const char *codeHex, const char *keyHex) {
    uint8_t code[BVSpace::KEY_SIZE];
    uint8_t key[BVSpace::KEY_SIZE];
    if (strlen(codeHex) != 2 * BVSpace::KEY_SIZE || strlen(keyHex) != 2 * BVSpace::KEY_SIZE) {
        fprintf(stderr, "CODE and KEY are 16 hexadecimal digits each\n");
        return 1;
    }
    cs_hex_to_bin(code, sizeof(code), codeHex, strlen(codeHex));
    cs_hex_to_bin(key, sizeof(key), keyHex, strlen(keyHex));
    char answer[SessionList::ANSWER_LENGTH + 1];
    SessionList::expectedAnswer(code, key, answer);
    printf("%s\n", answer);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    CSThread::startUp();
    int status = 1;
    if (argc == 3 && strcmp(argv[1], "space") == 0)
        status = createSpace(argv[2]);
    else if (argc == 4 && strcmp(argv[1], "answer") == 0)
        status = printAnswer(argv[2], argv[3]);
    else
        fprintf(stderr, "usage: %s space CONFIG | answer CODE KEY\n", argv[0]);
    CSThread::shutDown();
    return status;
}
