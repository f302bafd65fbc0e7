/*
 * merq-client: the command-line client of the server, on the client library
 * (src/client). One command per run:
 *
 *     ping, create-space, stats          server-wide (the XML commands, /ping.xml)
 *     put, get, rm, mv, append,          on one space, named by its space URL
 *     delete-space                       "bvp://ID:KEY@HOST:PORT/NAME/"
 *
 * Every command has --help. The exit status is 0 on success, 1 when the work
 * failed (one line on standard error: the HTTP status, the server's error code
 * and its message, or the local reason) and 2 for bad arguments (the problem
 * and a usage line). put and get draw a progress bar on standard error when it
 * is a terminal, and print one summary line on standard output; --quiet drops
 * both. Results a command exists for (a space URL, statistics) are always
 * printed.
 */
#include "CSException.h"
#include "CSFile.h"
#include "CSOptions.h"
#include "CSPath.h"
#include "CSProcess.h"
#include "CSString.h"
#include "CSThread.h"
#include "MCAdminClient.h"
#include "MCConnection.h"
#include "MCErrors.h"
#include "MCLogRecord.h"
#include "MCProgress.h"
#include "MCSpaceClient.h"
#include "MCSpaceURL.h"
#include "MCText.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr const char *PROGRAM = "merq-client";
constexpr const char *PASSWORD_VARIABLE = "MERQ_PASSWORD";
constexpr uint32_t PASSWORD_FILE_MAX = 4096; /* bytes of a password file that are read */
constexpr uint64_t TIMEOUT_MAX = 86400;      /* seconds */
constexpr uint32_t MILLISECONDS_PER_SECOND = 1000;
constexpr size_t ADDRESS_SIZE = MCSpaceURL::HOST_MAX + 8; /* "host:port", terminator included */

enum OptionKey : uint32_t {
    OPT_HELP = 1 << 0,
    OPT_QUIET = 1 << 1,
    OPT_SERVER = 1 << 2,
    OPT_REPOSITORY = 1 << 3,
    OPT_PASSWORD = 1 << 4,
    OPT_PASSWORD_FILE = 1 << 5,
    OPT_TITLE = 1 << 6,
    OPT_TIMEOUT = 1 << 7,
    OPT_RESTORE_ID = 1 << 8,
    OPT_PIECE_SIZE = 1 << 9,
    OPT_LIMIT_RATE = 1 << 10,
    OPT_FILE = 1 << 11,
    OPT_NO_VERIFY = 1 << 12,
};

struct OptionSpec {
    OptionKey key;
    char shortName;
    const char *longName;
    const char *valueName;
    const char *help;
};

const OptionSpec OPTIONS[] = {
    {OPT_HELP, 'h', "help", nullptr, "Show this help"},
    {OPT_QUIET, 'q', "quiet", nullptr, "No progress bar and no summary line"},
    {OPT_SERVER, 's', "server", "host:port", "The server's address (port 37655 when none is given)"},
    {OPT_REPOSITORY, 'r', "repository", "name", "The repository name, used as the request path"},
    /* Before --password: the option table takes the first long name that starts an argument. */
    {OPT_PASSWORD_FILE, 0, "password-file", "file", "Read the server password from the first line of a file"},
    {OPT_PASSWORD, 0, "password", "password",
     "The server password (others can see it in the process list: prefer --password-file or the "
     "environment variable MERQ_PASSWORD)"},
    {OPT_TITLE, 't', "title", "title", "The new space's title (at most 99 characters, no '<')"},
    {OPT_TIMEOUT, 0, "timeout", "seconds", "How long to wait for the server at most (default 300)"},
    {OPT_RESTORE_ID, 0, "restore-id", "id", "Send this restore identifier (P1RID) with every request"},
    {OPT_PIECE_SIZE, 0, "piece-size", "bytes",
     "Bytes per request, with an optional unit K, M or G (default 64M)"},
    {OPT_LIMIT_RATE, 0, "limit-rate", "bytes", "Move at most this many bytes per second (units K, M, G)"},
    {OPT_FILE, 'f', "file", "file", "Take the record's payload from a file (at most 1M)"},
    {OPT_NO_VERIFY, 0, "no-verify", nullptr,
     "Skip the server's MD5 check of the whole file (faster: the server does not read the file back; "
     "a resumed upload then trusts the matching last bytes alone)"},
};

constexpr uint32_t NETWORK_OPTIONS = OPT_HELP | OPT_QUIET | OPT_TIMEOUT;
constexpr uint32_t PASSWORD_OPTIONS = OPT_PASSWORD | OPT_PASSWORD_FILE;
constexpr uint32_t SPACE_OPTIONS = NETWORK_OPTIONS | OPT_RESTORE_ID;
constexpr uint32_t TRANSFER_OPTIONS = SPACE_OPTIONS | OPT_PIECE_SIZE | OPT_LIMIT_RATE;

struct Settings {
    bool help = false;
    bool quiet = false;
    bool noVerify = false;
    const char *server = nullptr;
    const char *repository = nullptr;
    const char *password = nullptr;
    const char *passwordFile = nullptr;
    const char *title = nullptr;
    const char *file = nullptr;
    uint32_t timeout = MCConnection::DEFAULT_TIMEOUT; /* milliseconds */
    uint64_t restoreID = 0;
    uint64_t pieceSize = 0;
    uint64_t limitRate = 0;
    std::vector<const char *> arguments;
    /* The normalised command line; the values above point into it. */
    std::vector<std::string> words;
};

struct Command;
using Runner = int (*)(const Command &, Settings &);

struct Command {
    const char *name;
    const char *synopsis;
    const char *summary;
    const char *description;
    uint32_t options;
    uint32_t minArguments;
    uint32_t maxArguments;
    Runner run;
};

/* The error code of a usage problem: the message tells the user what is wrong with the arguments. */
constexpr int32_t USAGE_ERROR = -26100;

[[noreturn]] void usageError(const std::string &text) {
    CSException::throwException(CS_CONTEXT, USAGE_ERROR, text.c_str());
}

/* ---- output ---- */

void printLine(const Settings &settings, const char *format, ...) CS_PRINTF(2, 3);

void printLine(const Settings &settings, const char *format, ...) {
    if (settings.quiet)
        return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fputc('\n', stdout);
}

/* ---- options ---- */

class CommandOptions : public CSOptions {
public:
    CommandOptions(const Command &command, Settings *settings)
        : CSOptions(command.synopsis), mySettings(settings) {
        for (const OptionSpec &option : OPTIONS) {
            if (command.options & option.key)
                addOption(option.key, option.shortName, option.longName, option.valueName, option.help);
        }
    }

    void setOption(uint32_t key, const char *value) override;
    void missingValue(uint32_t, const char *argument) override {
        problem("option %s needs a value", argument);
    }
    void unexpectedValue(uint32_t, const char *argument, const char *) override {
        problem("option %s takes no value", argument);
    }
    void duplicateOption(const char *argument) override { problem("option %s given twice", argument); }
    void unknownArgument(const char *argument) override {
        if (argument[0] == '-' && argument[1])
            problem("unknown option %s", argument);
        else
            mySettings->arguments.push_back(argument);
    }

    bool failed() const { return !myProblem.empty(); }
    const std::string &getProblem() const { return myProblem; }

private:
    void problem(const char *format, const char *argument) CS_PRINTF(2, 0);
    uint64_t number(const char *name, const char *value, uint64_t max);
    uint64_t byteSize(const char *name, const char *value);

    Settings *mySettings;
    std::string myProblem;
};

void CommandOptions::problem(const char *format, const char *argument) {
    if (!myProblem.empty())
        return;
    char text[CSOptions::HELP_WRAP * 4];
    snprintf(text, sizeof(text), format, argument);
    myProblem = text;
}

uint64_t CommandOptions::number(const char *name, const char *value, uint64_t max) {
    uint64_t result = 0;
    if (!mc_parse_decimal(value, max, &result)) {
        std::string text =
            std::string("--") + name + " needs a number from 0 to " + std::to_string(max) + ", not %s";
        problem(text.c_str(), value);
    }
    return result;
}

uint64_t CommandOptions::byteSize(const char *name, const char *value) {
    bool invalid = false;
    uint64_t result = cs_byte_size(value, &invalid);
    if (invalid || result == 0) {
        std::string text = std::string("--") + name + " needs a byte count such as 512K, 64M or 1G, not %s";
        problem(text.c_str(), value);
    }
    return result;
}

void CommandOptions::setOption(uint32_t key, const char *value) {
    Settings &s = *mySettings;
    switch (key) {
    case OPT_HELP:
        s.help = true;
        break;
    case OPT_QUIET:
        s.quiet = true;
        break;
    case OPT_NO_VERIFY:
        s.noVerify = true;
        break;
    case OPT_SERVER:
        s.server = value;
        break;
    case OPT_REPOSITORY:
        s.repository = value;
        break;
    case OPT_PASSWORD:
        s.password = value;
        break;
    case OPT_PASSWORD_FILE:
        s.passwordFile = value;
        break;
    case OPT_TITLE:
        s.title = value;
        break;
    case OPT_FILE:
        s.file = value;
        break;
    case OPT_TIMEOUT: {
        uint64_t seconds = number("timeout", value, TIMEOUT_MAX);
        s.timeout = (uint32_t)(seconds * MILLISECONDS_PER_SECOND);
        break;
    }
    case OPT_RESTORE_ID:
        s.restoreID = number("restore-id", value, UINT64_MAX);
        break;
    case OPT_PIECE_SIZE:
        s.pieceSize = byteSize("piece-size", value);
        break;
    case OPT_LIMIT_RATE:
        s.limitRate = byteSize("limit-rate", value);
        break;
    default:
        break;
    }
}

const OptionSpec *findLongOption(const Command &command, const char *name, size_t length) {
    for (const OptionSpec &option : OPTIONS) {
        if ((command.options & option.key) && strlen(option.longName) == length &&
            strncmp(option.longName, name, length) == 0)
            return &option;
    }
    return nullptr;
}

/*
 * The option table reads "--name=value"; "--name value" is accepted too and
 * joined here. Everything after "--" is an argument, even when it starts with "-".
 */
void normalise(const Command &command, int argc, char **argv, std::vector<std::string> *options,
               std::vector<const char *> *rest) {
    for (int i = 0; i < argc; i++) {
        const char *argument = argv[i];
        if (strcmp(argument, "--") == 0) {
            rest->insert(rest->end(), argv + i + 1, argv + argc);
            return;
        }
        const OptionSpec *option = nullptr;
        if (strncmp(argument, "--", 2) == 0 && !strchr(argument, '='))
            option = findLongOption(command, argument + 2, strlen(argument + 2));
        if (option && option->valueName && i + 1 < argc) {
            options->push_back(std::string(argument) + "=" + argv[++i]);
            continue;
        }
        options->push_back(argument);
    }
}

void printHelp(const Command &command, CommandOptions *table) {
    table->printUsage(stdout);
    printf("\n%s\n", command.description);
}

/* Parses the command's arguments; a problem is thrown as USAGE_ERROR. */
void parseArguments(const Command &command, int argc, char **argv, Settings *settings, bool *helpShown) {
    std::vector<const char *> rest;
    settings->words.push_back(std::string(PROGRAM) + " " + command.name);
    normalise(command, argc, argv, &settings->words, &rest);
    std::vector<const char *> vector;
    for (const std::string &word : settings->words)
        vector.push_back(word.c_str());
    CommandOptions table(command, settings);
    table.parse((int)vector.size(), vector.data());
    settings->arguments.insert(settings->arguments.end(), rest.begin(), rest.end());
    if (settings->help && !table.failed()) {
        printHelp(command, &table);
        *helpShown = true;
        return;
    }
    if (table.failed())
        usageError(table.getProblem());
    size_t count = settings->arguments.size();
    if (count < command.minArguments)
        usageError("too few arguments");
    if (count > command.maxArguments)
        usageError(std::string("unexpected argument: ") + settings->arguments[command.maxArguments]);
}

/* ---- shared pieces of the commands ---- */

/* The password from --password, --password-file or MERQ_PASSWORD; empty when none is given. */
std::string password(const Settings &settings) {
    if (settings.password && settings.passwordFile)
        usageError("give either --password or --password-file");
    if (settings.password)
        return settings.password;
    if (!settings.passwordFile) {
        const char *variable = getenv(PASSWORD_VARIABLE);
        return variable ? variable : "";
    }
    CSRef<CSPath> path(CSPath::newPath(settings.passwordFile));
    CSRef<CSFile> file(path->openFile(CSFile::READONLY));
    char text[PASSWORD_FILE_MAX + 1];
    uint32_t length = file->read(text, 0, PASSWORD_FILE_MAX, 0);
    text[length] = 0;
    text[strcspn(text, "\r\n")] = 0;
    if (!text[0])
        CSException::throwExceptionf(CS_CONTEXT, MC_ERR_BAD_ARGUMENT, "The password file is empty: %s",
                                     settings.passwordFile);
    return text;
}

const char *lastComponent(const char *path) {
    const char *last = path;
    for (const char *p = path; *p; p++) {
        if ((*p == '/' || *p == '\\') && p[1])
            last = p + 1;
    }
    return last;
}

MCSpaceClient *newSpaceClient(const Settings &settings) {
    CSRef<MCSpaceClient> client(MCSpaceClient::newClient(settings.arguments[0]));
    client->setTimeout(settings.timeout);
    client->setRestoreID(settings.restoreID);
    return client.detach();
}

/* The admin client for --server, or for the server of a space URL given as the first argument. */
MCAdminClient *newAdminClient(const Settings &settings, bool urlAllowed) {
    char address[ADDRESS_SIZE];
    MCSpaceURL url;
    const char *repository = settings.repository;
    if (settings.server) {
        snprintf(address, sizeof(address), "%s", settings.server);
    } else if (urlAllowed && !settings.arguments.empty() && strstr(settings.arguments[0], "://")) {
        url.parse(settings.arguments[0]);
        snprintf(address, sizeof(address), "%s:%u", url.getHost(), url.getPort());
        repository = repository ? repository : url.getRepository();
    } else {
        usageError(urlAllowed ? "give --server or a space URL" : "--server is required");
    }
    CSRef<MCAdminClient> client(MCAdminClient::newClient(address, repository));
    client->setTimeout(settings.timeout);
    return client.detach();
}

MCTransferOptions transferOptions(const Settings &settings, MCProgress *bar) {
    MCTransferOptions options;
    options.pieceSize = settings.pieceSize;
    options.rateLimit = settings.limitRate;
    options.verify = !settings.noVerify;
    options.progress = settings.quiet || !CSProcess::isTerminal(stderr) ? nullptr : bar;
    return options;
}

/* ---- the commands ---- */

int runPing(const Command &, Settings &settings) {
    CSRef<MCAdminClient> client(newAdminClient(settings, true));
    client->pingPlain();
    std::string secret = password(settings);
    if (!secret.empty()) {
        client->setPassword(secret.c_str());
        client->ping();
    }
    printLine(settings, "Ping OK from %s:%u%s", client->getHost(), client->getPort(),
              secret.empty() ? "" : " (password accepted)");
    return EXIT_OK;
}

int runCreateSpace(const Command &, Settings &settings) {
    CSRef<MCAdminClient> client(newAdminClient(settings, false));
    std::string secret = password(settings);
    if (secret.empty())
        usageError("the server password is needed: --password-file, --password or MERQ_PASSWORD");
    client->setPassword(secret.c_str());
    CSRef<CSString> answer(client->createSpace(settings.title ? settings.title : ""));
    /* The URL names the server as this client reached it; the server's own name may not resolve here. */
    MCSpaceURL url;
    url.parse(answer->getCString());
    url.setAddress(client->getHost(), client->getPort());
    char text[MCSpaceURL::TEXT_SIZE];
    url.format(text, sizeof(text));
    printf("%s\n", text);
    return EXIT_OK;
}

int runStats(const Command &, Settings &settings) {
    std::vector<uint32_t> ids;
    size_t first = 0;
    if (!settings.server) {
        MCSpaceURL url;
        if (settings.arguments.empty())
            usageError("give --server with space numbers, or a space URL");
        url.parse(settings.arguments[0]);
        ids.push_back(url.getSpaceID());
        first = 1;
    }
    for (size_t i = first; i < settings.arguments.size(); i++) {
        uint64_t id;
        if (!mc_parse_decimal(settings.arguments[i], UINT32_MAX, &id) || id == 0)
            usageError(std::string("not a space number: ") + settings.arguments[i]);
        ids.push_back((uint32_t)id);
    }
    if (ids.empty())
        usageError("no space numbers given");
    CSRef<MCAdminClient> client(newAdminClient(settings, true));
    std::string secret = password(settings);
    if (!secret.empty())
        client->setPassword(secret.c_str());
    const MCReplyDocument &document = client->getSpaceStatistics(ids.data(), (uint32_t)ids.size());
    for (const MCSpaceStatistics &space : document.getSpaces()) {
        char limit[MC_BYTES_TEXT_SIZE] = "none";
        if (space.repositoryLimit >= 0)
            snprintf(limit, sizeof(limit), "%" PRId64, space.repositoryLimit);
        printf("space %u: status %u, repository %" PRIu64 " bytes used, limit %s\n", space.spaceID,
               space.flags, space.repositoryUsed, limit);
    }
    return EXIT_OK;
}

void resumeText(char *text, size_t size, const MCTransferResult &result) {
    if (result.resumedAt)
        snprintf(text, size, ", resumed at byte %" PRIu64, result.resumedAt);
    else
        text[0] = 0;
}

int runPut(const Command &, Settings &settings) {
    const char *local = settings.arguments[1];
    const char *name = settings.arguments.size() > 2 ? settings.arguments[2] : lastComponent(local);
    CSRef<MCSpaceClient> client(newSpaceClient(settings));
    MCProgressBar bar(stderr);
    MCTransferResult result;
    client->put(local, name, transferOptions(settings, &bar), &result);
    char resumed[64];
    resumeText(resumed, sizeof(resumed), result);
    char verified[96] = "; not verified";
    if (result.md5[0])
        snprintf(verified, sizeof(verified), "; MD5 %s verified by the server (%u %s)", result.md5,
                 result.checks, result.checks == 1 ? "check" : "checks");
    printLine(settings, "Uploaded %s to %s: %" PRIu64 " bytes, %" PRIu64 " sent%s%s", local, name,
              result.length, result.moved, resumed, verified);
    return EXIT_OK;
}

int runGet(const Command &, Settings &settings) {
    const char *name = settings.arguments[1];
    const char *local = settings.arguments.size() > 2 ? settings.arguments[2] : lastComponent(name);
    CSRef<MCSpaceClient> client(newSpaceClient(settings));
    MCProgressBar bar(stderr);
    MCTransferResult result;
    client->get(name, local, transferOptions(settings, &bar), &result);
    char resumed[64];
    resumeText(resumed, sizeof(resumed), result);
    printLine(settings, "Downloaded %s to %s: %" PRIu64 " bytes, %" PRIu64 " received%s", name, local,
              result.length, result.moved, resumed);
    return EXIT_OK;
}

int runRemove(const Command &, Settings &settings) {
    CSRef<MCSpaceClient> client(newSpaceClient(settings));
    const char *name = settings.arguments[1];
    if (client->remove(name))
        printLine(settings, "Removed %s", name);
    else
        printLine(settings, "%s was not there (already removed)", name);
    return EXIT_OK;
}

int runRename(const Command &, Settings &settings) {
    CSRef<MCSpaceClient> client(newSpaceClient(settings));
    const char *name = settings.arguments[1];
    const char *newName = settings.arguments[2];
    if (client->rename(name, newName))
        printLine(settings, "Renamed %s to %s", name, newName);
    else
        printLine(settings, "%s was not there (already renamed)", name);
    return EXIT_OK;
}

int runDeleteSpace(const Command &, Settings &settings) {
    CSRef<MCSpaceClient> client(newSpaceClient(settings));
    uint32_t id = client->getURL().getSpaceID();
    if (client->deleteSpace())
        printLine(settings, "Deleted space %u", id);
    else
        printLine(settings, "Space %u was already deleted", id);
    return EXIT_OK;
}

int runAppend(const Command &, Settings &settings) {
    bool hasText = settings.arguments.size() > 2;
    if (hasText == (settings.file != nullptr))
        usageError("give the payload either as TEXT or with --file");
    CSStaticStringBuffer payload;
    if (hasText) {
        payload.append(settings.arguments[2]);
    } else {
        CSRef<CSPath> path(CSPath::newPath(settings.file));
        CSRef<CSFile> file(path->openFile(CSFile::READONLY));
        uint64_t size = file->getEOF();
        if (size > MCLogRecord::MAX_PAYLOAD)
            CSException::throwExceptionf(CS_CONTEXT, MC_ERR_BAD_ARGUMENT,
                                         "%s is larger than a record holds (%u bytes)", settings.file,
                                         MCLogRecord::MAX_PAYLOAD);
        payload.setLength((uint32_t)size);
        file->read(payload.getBuffer(false), 0, (uint32_t)size, (uint32_t)size);
    }
    CSRef<MCSpaceClient> client(newSpaceClient(settings));
    const char *name = settings.arguments[1];
    client->append(name, reinterpret_cast<const uint8_t *>(payload.data()), payload.length());
    printLine(settings, "Appended a record of %u bytes to %s", payload.length(), name);
    return EXIT_OK;
}

const Command COMMANDS[] = {
    {"ping", "[SPACE-URL] [options]", "check that the server answers (and that the password is right)",
     "Asks the server for /ping.xml. With a password (--password-file, --password or MERQ_PASSWORD) the\n"
     "encrypted ping command follows, which only succeeds with the right server password. The server is\n"
     "given with --server or by a space URL.",
     NETWORK_OPTIONS | OPT_SERVER | PASSWORD_OPTIONS, 0, 1, runPing},
    {"create-space", "--server=HOST:PORT [options]", "create a space and print its space URL",
     "Creates a space with the encrypted newspace command and prints its space URL,\n"
     "bvp://ID:KEY@HOST:PORT/NAME/, which the space commands take. It needs the server password\n"
     "(--password-file, --password or the environment variable MERQ_PASSWORD). The URL names the server by\n"
     "the address given with --server.",
     NETWORK_OPTIONS | OPT_SERVER | OPT_REPOSITORY | PASSWORD_OPTIONS | OPT_TITLE, 0, 0, runCreateSpace},
    {"stats", "(SPACE-URL | --server=HOST:PORT) [SPACE-NUMBER...] [options]", "show the state of spaces",
     "Prints, for each space, its status flags (4: deleted or unknown) and the repository's use and\n"
     "limit in bytes. Sent encrypted when a password is given, in the clear otherwise.",
     NETWORK_OPTIONS | OPT_SERVER | OPT_REPOSITORY | PASSWORD_OPTIONS, 0, UINT32_MAX, runStats},
    {"put", "SPACE-URL LOCAL-FILE [REMOTE-NAME] [options]", "upload a file, resuming and verifying it",
     "Uploads LOCAL-FILE as REMOTE-NAME (default: the local file's name) in pieces; the last one has the\n"
     "server verify the whole file's MD5 digest. When the server already holds the beginning of the same "
     "file\n"
     "(an interrupted upload), only the rest is sent; when the verification finds a difference, the file\n"
     "is sent again from the start.",
     TRANSFER_OPTIONS | OPT_NO_VERIFY, 2, 3, runPut},
    {"get", "SPACE-URL REMOTE-NAME [LOCAL-FILE] [options]", "download a file, resuming a partial one",
     "Downloads REMOTE-NAME to LOCAL-FILE (default: the remote name's last part; a directory receives the\n"
     "file under that name) in pieces. The data goes to LOCAL-FILE.part first, which a later get of the\n"
     "same file continues, and is renamed to LOCAL-FILE when complete.",
     TRANSFER_OPTIONS, 2, 3, runGet},
    {"rm", "SPACE-URL REMOTE-NAME [options]", "remove a file", "Removes a file of the space.", SPACE_OPTIONS,
     2, 2, runRemove},
    {"mv", "SPACE-URL REMOTE-NAME NEW-NAME [options]", "rename a file within its directory",
     "Renames a file of the space; NEW-NAME is a name in the same directory, and a file of that name must\n"
     "not exist.",
     SPACE_OPTIONS, 3, 3, runRename},
    {"delete-space", "SPACE-URL [options]", "delete the space and all its files",
     "Marks the space for deletion; the server removes its files shortly after.", SPACE_OPTIONS, 1, 1,
     runDeleteSpace},
    {"append", "SPACE-URL REMOTE-NAME (TEXT | --file=FILE) [options]", "append a checksummed log record",
     "Appends one log record (magic, checksum, length, payload and the payload's MD5 text) to the end of\n"
     "REMOTE-NAME; the server checks the record's checksum before it keeps it.",
     SPACE_OPTIONS | OPT_FILE, 2, 3, runAppend},
};

void printCommands(FILE *out) {
    fprintf(out, "Usage: %s COMMAND [arguments] [options]\n\nCommands:\n", PROGRAM);
    for (const Command &command : COMMANDS)
        fprintf(out, "  %-14s%s\n", command.name, command.summary);
    fprintf(out, "\n'%s COMMAND --help' describes a command.\n", PROGRAM);
}

const Command *findCommand(const char *name) {
    for (const Command &command : COMMANDS) {
        if (strcmp(command.name, name) == 0)
            return &command;
    }
    return nullptr;
}

/* The exception's message on one line. */
void reportFailure(const char *command) {
    std::string message = CSException::current().getMessage();
    for (char &c : message) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    while (!message.empty() && message.back() == ' ')
        message.pop_back();
    fprintf(stderr, "%s: %s: %s\n", PROGRAM, command, message.c_str());
}

/* Arguments the library refused are usage problems too. */
bool isUsageError(int32_t code) {
    return code == USAGE_ERROR || code == MC_ERR_BAD_URL || code == MC_ERR_BAD_NAME ||
           code == MC_ERR_BAD_ARGUMENT;
}

int runCommand(const Command &command, int argc, char **argv) {
    Settings settings;
    int status = EXIT_FAILED;
    try_(a) {
        bool helpShown = false;
        parseArguments(command, argc, argv, &settings, &helpShown);
        status = helpShown ? EXIT_OK : command.run(command, settings);
    }
    catch_(a) {
        if (!isUsageError(CSException::current().getErrorCode())) {
            reportFailure(command.name);
            return EXIT_FAILED;
        }
        fprintf(stderr, "%s %s: %s\nUsage: %s %s %s\n", PROGRAM, command.name,
                CSException::current().getMessage(), PROGRAM, command.name, command.synopsis);
        return EXIT_USAGE;
    }
    return status;
}

int run(int argc, char **argv) {
    if (argc < 2) {
        printCommands(stderr);
        return EXIT_USAGE;
    }
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0) {
        printCommands(stdout);
        return EXIT_OK;
    }
    const Command *command = findCommand(argv[1]);
    if (!command) {
        fprintf(stderr, "%s: unknown command: %s\n", PROGRAM, argv[1]);
        printCommands(stderr);
        return EXIT_USAGE;
    }
    return runCommand(*command, argc - 2, argv + 2);
}

} // namespace

int main(int argc, char **argv) {
    if (!CSThread::startUp()) {
        fprintf(stderr, "%s: cannot start the thread system\n", PROGRAM);
        return EXIT_FAILED;
    }
    int status = EXIT_FAILED;
    {
        try_(a) {
            status = run(argc, argv);
        }
        catch_(a) {
            reportFailure(argc > 1 ? argv[1] : PROGRAM);
            status = EXIT_FAILED;
        }
    }
    fflush(stdout);
    CSThread::shutDown();
    return status;
}
