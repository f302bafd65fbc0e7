/*
 * Readers that turn text into callbacks, and the writer of tab-delimited
 * records. CSProperties reads "name value" lines and calls setProperty() for
 * each; CSTabDelimited reads and writes records whose fields are separated by
 * TAB; CSSpaceDelimited reads records whose fields are separated by white
 * space. A subclass gives the callbacks their meaning.
 *
 * The readers take the text byte by byte through CSInputStream::read(), accept
 * LF, CR and CR LF as line ends and have no quoting or escapes; every line is
 * accepted. load() and save() take over the caller's reference to the stream
 * and release it when they end, also when an exception passes. Strings handed
 * to setProperty() and setValue() are new references owned by the callee.
 *
 * Thread-safety: an object reads or writes one stream on one thread at a time.
 */
#pragma once

#include "CSObject.h"

class CSInputStream;
class CSOutputStream;
class CSString;

class CSProperties : public CSObject {
public:
    void load(CSInputStream *stream);

    /* One property line; the line's only name gives an empty value. The base drops both. */
    virtual void setProperty(CSString *name, CSString *value);
};

class CSTabDelimited : public CSObject {
public:
    /* The number of fields save() writes per record. */
    static constexpr uint32_t SAVED_FIELDS = 3;

    void load(CSInputStream *stream);
    /* Writes records 0, 1, ... until setRecord() answers false, then flushes. */
    void save(CSOutputStream *stream);

    /* Field `index` (from 0 within the line) of the record being read. */
    virtual void setValue(uint32_t index, CSString *value) = 0;
    /* A line ended (also an empty line, and the end of the input after a last line). */
    virtual void setEOL() = 0;
    /* Text of a field of the current record; borrowed until the next setRecord(). */
    virtual const char *getValue(uint32_t index) = 0;
    /* Makes record `index` current for save(); false when there is no such record. */
    virtual bool setRecord(uint32_t index) = 0;
};

class CSSpaceDelimited : public CSObject {
public:
    /* Empty lines and lines starting with "#" give no call at all. */
    void load(CSInputStream *stream);

    virtual void setValue(uint32_t index, CSString *value) = 0;
    virtual void setEOL() = 0;
};
