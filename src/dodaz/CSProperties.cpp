#include "CSProperties.h"
#include "CSException.h"
#include "CSStream.h"
#include "CSString.h"

#include <cctype>

namespace {
constexpr int END_OF_INPUT = -1;
constexpr uint32_t TEXT_GROWTH = 128; /* bytes added each time a field outgrows its buffer */

bool isLineEnd(int c) {
    return c == '\n' || c == '\r';
}

/* A stream read byte by byte with one byte of look-ahead. */
class ByteReader {
public:
    explicit ByteReader(CSInputStream *stream) : myStream(stream), myByte(stream->read()) {}

    int current() const { return myByte; }
    void advance() { myByte = myStream->read(); }
    bool atEnd() const { return myByte == END_OF_INPUT; }
    bool atLineEnd() const { return isLineEnd(myByte); }

    /* White space other than line ends. */
    void skipBlanks() {
        while (!atEnd() && !atLineEnd() && isspace(myByte))
            advance();
    }
    /* Consumes one LF, CR or CR LF; nothing at the end of the input. */
    void endLine() {
        bool cr = myByte == '\r';
        if (cr || myByte == '\n')
            advance();
        if (cr && myByte == '\n')
            advance();
    }
    void skipLine() {
        while (!atEnd() && !atLineEnd())
            advance();
        endLine();
    }
    /* Skips the blanks that open a line; a comment or an empty line is passed over whole (true). */
    bool skipEmptyOrComment() {
        skipBlanks();
        if (current() == '#') {
            skipLine();
            return true;
        }
        if (atEnd() || atLineEnd()) {
            endLine();
            return true;
        }
        return false;
    }
    /* The run of bytes for which `keep` holds, as a new string (possibly empty). */
    template <class Keep> CSString *takeWhile(Keep keep) {
        CSStaticStringBuffer text(TEXT_GROWTH);
        while (!atEnd() && keep(myByte)) {
            text.append((char)myByte);
            advance();
        }
        return CSString::newString(&text);
    }

private:
    CSInputStream *myStream;
    int myByte;
};

bool isNameByte(int c) {
    return !isspace(c) && c != '=';
}
bool isValueByte(int c) {
    return !isLineEnd(c);
}
bool isTabFieldByte(int c) {
    return c != '\t' && !isLineEnd(c);
}
bool isWordByte(int c) {
    return !isspace(c);
}

/* Reads the fields of one non-empty line up to (not including) its line end. */
void readTabFields(ByteReader &in, CSTabDelimited *records) {
    for (uint32_t index = 0;; index++) {
        CSRef<CSString> value(in.takeWhile(isTabFieldByte));
        records->setValue(index, value.detach());
        if (in.current() != '\t')
            return;
        in.advance();
        if (in.atEnd() || in.atLineEnd())
            return;
    }
}
} // namespace

void CSProperties::load(CSInputStream *stream) {
    enter_();
    CSRef<CSInputStream> input(stream);
    ByteReader in(stream);
    while (!in.atEnd()) {
        if (in.skipEmptyOrComment())
            continue;
        CSRef<CSString> name(in.takeWhile(isNameByte));
        in.skipBlanks();
        if (in.current() == '=')
            in.advance();
        in.skipBlanks();
        CSRef<CSString> value(in.takeWhile(isValueByte));
        in.endLine();
        setProperty(name.detach(), value.detach());
    }
}

void CSProperties::setProperty(CSString *name, CSString *value) {
    name->release();
    value->release();
}

void CSTabDelimited::load(CSInputStream *stream) {
    enter_();
    CSRef<CSInputStream> input(stream);
    ByteReader in(stream);
    while (!in.atEnd()) {
        if (!in.atLineEnd())
            readTabFields(in, this);
        setEOL();
        in.endLine();
    }
}

void CSTabDelimited::save(CSOutputStream *stream) {
    enter_();
    CSRef<CSOutputStream> output(stream);
    for (uint32_t record = 0; setRecord(record); record++) {
        for (uint32_t field = 0; field < SAVED_FIELDS; field++) {
            if (field > 0)
                output->write('\t');
            const char *text = getValue(field);
            output->print(text ? text : "");
        }
        output->print(output->getEOL());
    }
    output->flush();
}

void CSSpaceDelimited::load(CSInputStream *stream) {
    enter_();
    CSRef<CSInputStream> input(stream);
    ByteReader in(stream);
    while (!in.atEnd()) {
        if (in.skipEmptyOrComment())
            continue;
        for (uint32_t index = 0; !in.atEnd() && !in.atLineEnd(); index++) {
            CSRef<CSString> value(in.takeWhile(isWordByte));
            setValue(index, value.detach());
            in.skipBlanks();
        }
        setEOL();
        in.endLine();
    }
}
