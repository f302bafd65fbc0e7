/*
 * A table of command-line options: it parses an argument vector against the
 * table and prints a usage listing. The base class does the lexical work and
 * reports what it finds through five virtual callbacks, which a subclass
 * overrides to give the options their meaning.
 *
 * The table borrows every text it is given (names, help texts, defaults,
 * the synopsis and the arguments): they must outlive it, and normally are
 * literals and the program's argument vector. Values handed to the callbacks
 * point into the argument vector or at the defaults.
 *
 * Thread-safety: none; one thread builds, parses and prints a table.
 */
#pragma once

#include "CSObject.h"

#include <cstdio>

class CSOptions : public CSObject {
public:
    /* Column at which help texts start (characters). */
    static constexpr uint32_t HELP_INDENT = 15;
    /* Column after which the help printer breaks at the next white space (characters). */
    static constexpr uint32_t HELP_WRAP = 60;

    explicit CSOptions(const char *synopsis);
    ~CSOptions() override;

    /* Adds a record; a non-null value name means the option takes a value. */
    void addOption(uint32_t key, char shortName, const char *longName, const char *valueName,
                   const char *help);
    /* The value applied after parsing when the option `key` did not occur. */
    void setDefault(uint32_t key, const char *value);

    /* Parses argv[1..argc-1]; argv[0] is the program path. Problems go to the callbacks only. */
    void parse(int argc, const char *const *argv);
    /* Prints the usage listing: a "Usage:" line, then one entry per option. */
    void printUsage(FILE *out);

    /* An option was given (value null when it takes none), or an absent option's default applies. */
    virtual void setOption(uint32_t key, const char *value);
    /* An option that takes a value was given none. */
    virtual void missingValue(uint32_t key, const char *argument);
    /* An option without a value was given one with "=". */
    virtual void unexpectedValue(uint32_t key, const char *argument, const char *value);
    /* An option occurred a second time. */
    virtual void duplicateOption(const char *argument);
    /* An argument matched no option. */
    virtual void unknownArgument(const char *argument);

private:
    struct Option {
        uint32_t key;
        char shortName;        /* 0: none */
        const char *longName;  /* null: none */
        const char *valueName; /* null: takes no value */
        const char *help;
        bool present;
        const char *defaultValue;
    };

    Option *findLong(const char *text, const char **value);
    Option *findShort(char letter);
    void handle(Option *option, const char *argument, const char *value);
    void printWrapped(FILE *out, const char *text);

    Option *myOptions = nullptr;
    uint32_t myCount = 0;
    const char *mySynopsis;
    const char *myProgram = nullptr;
    uint32_t myColumn = 0;
};
