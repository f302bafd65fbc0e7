/*
 * Holds a growable array of option records and matches arguments against it. parse clears the
 * present flags and then classifies each argument as a long option, a one-letter short option
 * (whose value, if it takes one, is the next argument) or unknown. Matches go to handle, which
 * checks for duplicates and for missing or unexpected values before setOption. Defaults are
 * applied last. printUsage lists the records and wraps help texts through a column counter.
 */
#include "CSOptions.h"
#include "CSException.h"
#include "CSMemory.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

CSOptions::CSOptions(const char *synopsis) : mySynopsis(synopsis) {}

CSOptions::~CSOptions() {
    free(myOptions);
}

void CSOptions::addOption(uint32_t key, char shortName, const char *longName, const char *valueName,
                          const char *help) {
    enter_();
    // The array grows by one record per call. cs_realloc throws on failure and keeps the old
    // array, so myCount is raised only after the growth has succeeded.
    cs_realloc(&myOptions, (myCount + 1) * sizeof(Option));
    myOptions[myCount++] = {key, shortName, longName, valueName, help, false, nullptr};
}

void CSOptions::setDefault(uint32_t key, const char *value) {
    // The default is set on every record with this key, not only the first.
    for (uint32_t i = 0; i < myCount; i++) {
        if (myOptions[i].key == key)
            myOptions[i].defaultValue = value;
    }
}

/*
 * The first record whose long name starts `text` decides: it matches when the
 * text ends there or goes on with "=", and otherwise the argument is unknown
 * even if a later record would match. Records without a long name are passed.
 */
CSOptions::Option *CSOptions::findLong(const char *text, const char **value) {
    for (uint32_t i = 0; i < myCount; i++) {
        const char *name = myOptions[i].longName;
        if (!name)
            continue;
        size_t length = strlen(name);
        // For example, with records "log" and then "logfile", the text "logfile=x" passes the
        // prefix test for "log". The next character is 'f', so the result is unknown.
        if (strncmp(text, name, length) != 0)
            continue;
        if (text[length] == '=') {
            *value = text + length + 1;
            return &myOptions[i];
        }
        return text[length] == '\0' ? &myOptions[i] : nullptr;
    }
    return nullptr;
}

CSOptions::Option *CSOptions::findShort(char letter) {
    for (uint32_t i = 0; i < myCount; i++) {
        if (myOptions[i].shortName && myOptions[i].shortName == letter)
            return &myOptions[i];
    }
    return nullptr;
}

void CSOptions::parse(int argc, const char *const *argv) {
    enter_();
    myProgram = argc > 0 ? argv[0] : nullptr;
    for (uint32_t i = 0; i < myCount; i++)
        myOptions[i].present = false;

    for (int i = 1; i < argc; i++) {
        const char *argument = argv[i];
        const char *value = nullptr;
        Option *option = nullptr;
        // Only "--" followed by at least one character is a long option. A bare "--", a lone "-"
        // and "-ab" all fall through as unknown.
        if (argument[0] == '-' && argument[1] == '-' && argument[2]) {
            option = findLong(argument + 2, &value);
        } else if (argument[0] == '-' && argument[1] && argument[1] != '-' && !argument[2]) {
            option = findShort(argument[1]);
            /* A following argument that starts with a dash is an option of its own, not the value. */
            if (option && option->valueName && i + 1 < argc && argv[i + 1][0] != '-')
                value = argv[++i];
        }
        if (option)
            handle(option, argument, value);
        else
            unknownArgument(argument);
    }

    for (uint32_t i = 0; i < myCount; i++) {
        // Defaults bypass handle, so they reach setOption without any duplicate or value checks,
        // and only after every given option.
        if (!myOptions[i].present && myOptions[i].defaultValue)
            setOption(myOptions[i].key, myOptions[i].defaultValue);
    }
}

void CSOptions::handle(Option *option, const char *argument, const char *value) {
    // A repeated option is reported and otherwise ignored, so the value of the first occurrence
    // stands.
    if (option->present) {
        duplicateOption(argument);
        return;
    }
    option->present = true;
    // A short option that takes no value never gets one here, so unexpectedValue arises only from
    // --name=value.
    if (!option->valueName) {
        if (value)
            unexpectedValue(option->key, argument, value);
        else
            setOption(option->key, nullptr);
    } else if (value) {
        setOption(option->key, value);
    } else {
        // A short option lands here when it is the last argument or is followed by one starting
        // with a dash; a long option lands here when it has no "=".
        missingValue(option->key, argument);
    }
}

void CSOptions::printUsage(FILE *out) {
    const char *program = myProgram ? myProgram : "";
    // Keeps only the part after the last slash or backslash, so "/usr/bin/tool" prints as "tool".
    for (const char *p = program; *p; p++) {
        if (*p == '/' || *p == '\\')
            program = p + 1;
    }
    fprintf(out, "Usage: %s %s\n", program, mySynopsis ? mySynopsis : "");

    for (uint32_t i = 0; i < myCount; i++) {
        const Option &option = myOptions[i];
        if (option.shortName) {
            fprintf(out, "-%c", option.shortName);
            if (option.valueName)
                fprintf(out, " <%s>", option.valueName);
        }
        if (option.longName) {
            if (option.shortName)
                fputs(" | ", out);
            fprintf(out, "--%s", option.longName);
            if (option.valueName)
                fprintf(out, "=<%s>", option.valueName);
        }
        fputc('\n', out);
        if (option.help || option.defaultValue) {
            myColumn = 0;
            if (option.help)
                printWrapped(out, option.help);
            if (option.defaultValue) {
                printWrapped(out, " (default: ");
                printWrapped(out, option.defaultValue);
                printWrapped(out, ")");
            }
            fputs(".\n", out);
        }
    }
}

/*
 * Indents every line by HELP_INDENT and, once a line has reached HELP_WRAP,
 * breaks it at the next white space. The column carries over between calls,
 * so the pieces of one entry flow on the same lines.
 */
void CSOptions::printWrapped(FILE *out, const char *text) {
    for (const char *p = text; *p; p++) {
        if (myColumn == 0) {
            fprintf(out, "%*s", (int)HELP_INDENT, "");
            myColumn = HELP_INDENT;
        }
        // The white space that triggers a break is replaced by the newline. A word that crosses
        // column 60 is printed to its end, and the space after it becomes the break.
        if (*p == '\n' || (myColumn >= HELP_WRAP && isspace((unsigned char)*p))) {
            fputc('\n', out);
            myColumn = 0;
            continue;
        }
        fputc(*p, out);
        myColumn++;
    }
}

// The callbacks do nothing in the base class, so a table used without a subclass parses silently.
void CSOptions::setOption(uint32_t, const char *) {}

void CSOptions::missingValue(uint32_t, const char *) {}

void CSOptions::unexpectedValue(uint32_t, const char *, const char *) {}

void CSOptions::duplicateOption(const char *) {}

void CSOptions::unknownArgument(const char *) {}
