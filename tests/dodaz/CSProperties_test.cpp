/*
 * Tests the three text readers built on CSProperties, which read name/value lines, tab-delimited
 * records and space-delimited words. It also tests the tab-delimited writer. Memory streams stand
 * in for files. Subclasses record each setProperty, setValue and setEOL callback as text, so each
 * case compares one list. The readers take the input stream and must release it both at the end of
 * input and when a callback throws.
 */
#include "CSProperties.h"
#include "CSStream.h"
#include "CSString.h"
#include "TestContext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/* Bytes from memory; notes its own destruction so tests can see the reader released it. */
class MemoryInput : public CSInputStream {
public:
    // Reads from a string. When destroyed is given, it is set true in the destructor, so a test
    // can see that the reader released the stream.
    MemoryInput(std::string bytes, bool *destroyed = nullptr)
        : myBytes(std::move(bytes)), myDestroyed(destroyed) {}
    ~MemoryInput() override {
        if (myDestroyed)
            *myDestroyed = true;
    }
    void close() override {}
    // Bytes are returned as unsigned, so 0xff is 255 and is not mistaken for the end value -1.
    int read() override { return myPos < myBytes.size() ? (unsigned char)myBytes[myPos++] : -1; }
    // Reads byte by byte through read(). It returns fewer than length bytes only at the end of the
    // data.
    uint32_t read(void *buffer, uint32_t length) override {
        uint32_t n = 0;
        for (int c; n < length && (c = read()) != -1; n++)
            static_cast<char *>(buffer)[n] = (char)c;
        return n;
    }
    int peek() override { return myPos < myBytes.size() ? (unsigned char)myBytes[myPos] : -1; }
    void reset() override { myPos = 0; }
    const char *identify() override { return "memory"; }

private:
    std::string myBytes;
    size_t myPos = 0;
    bool *myDestroyed;
};

/* Collects what is written; flushed() tells whether the last write was flushed. */
class MemoryOutput : public CSOutputStream {
public:
    MemoryOutput(std::string *text, bool *flushed, const char *eol)
        : myText(text), myFlushed(flushed), myEOL(eol) {}
    void close() override {}
    // Every write clears the flushed flag, so after save() the flag is true only if flush came
    // after the last write.
    void write(int b) override {
        myText->push_back((char)b);
        *myFlushed = false;
    }
    void write(const void *data, uint32_t length) override {
        myText->append(static_cast<const char *>(data), length);
        *myFlushed = false;
    }
    const char *getEOL() override { return myEOL; }
    void flush() override { *myFlushed = true; }
    void reset() override {}
    const char *identify() override { return "memory"; }

private:
    std::string *myText;
    bool *myFlushed;
    const char *myEOL;
};

// Takes the callback's reference in a CSRef so the string is released. It copies by length, so
// embedded NUL bytes are kept.
std::string take(CSString *s) {
    CSRef<CSString> ref(s);
    return std::string(s->getCString(), s->length());
}

class RecordingProperties : public CSProperties {
public:
    std::vector<std::pair<std::string, std::string>> lines;
    void setProperty(CSString *name, CSString *value) override {
        std::string n = take(name);
        // The name is copied before the value is taken.
        lines.emplace_back(n, take(value));
    }
};

/* Records reader callbacks as "index:value" and "EOL". */
class RecordingTabs : public CSTabDelimited {
public:
    std::vector<std::string> events;
    std::vector<std::vector<const char *>> records;

    void setValue(uint32_t index, CSString *value) override {
        events.push_back(std::to_string(index) + ":" + take(value));
    }
    void setEOL() override { events.push_back("EOL"); }
    // Returns "?" for any index past the current record, so a field the writer asks for but the
    // record lacks is easy to spot.
    const char *getValue(uint32_t index) override {
        return index < myCurrent->size() ? (*myCurrent)[index] : "?";
    }
    // save() stops at the first index with no record.
    bool setRecord(uint32_t index) override {
        if (index >= records.size())
            return false;
        myCurrent = &records[index];
        return true;
    }

private:
    std::vector<const char *> *myCurrent = nullptr;
};

class RecordingWords : public CSSpaceDelimited {
public:
    std::vector<std::string> events;
    void setValue(uint32_t index, CSString *value) override {
        events.push_back(std::to_string(index) + ":" + take(value));
    }
    void setEOL() override { events.push_back("EOL"); }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Events = std::vector<std::string>;

struct PropertyCase {
    const char *name;
    std::string text;
    Pairs expected;
};

// Prints only the case name, so failure output stays readable.
void PrintTo(const PropertyCase &c, std::ostream *os) {
    *os << c.name;
}

class PropertyFile : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(PropertyFile, Lines) {
    RecordingProperties reader;
    reader.load(new MemoryInput(GetParam().text));
    EXPECT_EQ(reader.lines, GetParam().expected);
}

// Leading blanks and the separator are trimmed, but trailing blanks stay in the value. '#' starts
// a comment only as the first non-blank character of a line. Any run of '=', spaces and tabs
// separates, but only one '=' is consumed, so "k==v" gives "=v". Bytes, including NUL, pass
// through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, PropertyFile,
    ::testing::Values(
        PropertyCase{
            "TabEqualsAndTrailingSpaces", "  server-host\t=  my host  \n", {{"server-host", "my host  "}}},
        PropertyCase{"Comments",
                     "# a comment\n   # indented comment\nkey = a # not a comment\n",
                     {{"key", "a # not a comment"}}},
        PropertyCase{"SeparatorsAreEquivalent",
                     "a=1\nb = 1\nc 1\nd\t1\ne=\t 1\n",
                     {{"a", "1"}, {"b", "1"}, {"c", "1"}, {"d", "1"}, {"e", "1"}}},
        PropertyCase{"NameOnlyGivesEmptyValue",
                     "alone\nspaced   \nequals =\n",
                     {{"alone", ""}, {"spaced", ""}, {"equals", ""}}},
        PropertyCase{
            "LineEnds", "a=1\r\nb=2\rc=3\n\r\rd=4", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
        PropertyCase{"EmptyAndBlankLinesSkipped", "\n \t \n\r\n\x0b\x0c\nx=y\n\n", {{"x", "y"}}},
        PropertyCase{"OnlyOneEqualsSkipped", "k==v\n", {{"k", "=v"}}},
        PropertyCase{"EmptyName", "=v\n", {{"", "v"}}},
        PropertyCase{"RawBytes",
                     std::string("k=\xff\x80 \x01") + '\0' + "z\n",
                     {{"k", std::string("\xff\x80 \x01") + '\0' + "z"}}},
        PropertyCase{"Empty", "", {}}, PropertyCase{"CommentAtEndWithoutLineEnd", "a=1\n#", {{"a", "1"}}}));

struct RecordCase {
    const char *name;
    std::string text;
    Events expected;
};

void PrintTo(const RecordCase &c, std::ostream *os) {
    *os << c.name;
}

class TabDelimitedFile : public ::testing::TestWithParam<RecordCase> {};

TEST_P(TabDelimitedFile, Events) {
    RecordingTabs reader;
    reader.load(new MemoryInput(GetParam().text));
    EXPECT_EQ(reader.events, GetParam().expected);
}

// A tab just before a line end, or before the end of input, gives no extra field. A tab anywhere
// else ends a field, which may be empty. An empty line still gives an EOL callback. The last line
// gets its EOL even without a line end.
INSTANTIATE_TEST_SUITE_P(
    Cases, TabDelimitedFile,
    ::testing::Values(RecordCase{"EmptyLineAndLastLineWithoutEnd",
                                 "1\tTitle\tKEY\n\n2\tT2\tK2",
                                 {"0:1", "1:Title", "2:KEY", "EOL", "EOL", "0:2", "1:T2", "2:K2", "EOL"}},
                      RecordCase{"EmptyMiddleField", "a\t\tc\n", {"0:a", "1:", "2:c", "EOL"}},
                      RecordCase{"TabBeforeLineEndGivesNoField",
                                 "a\t\nb\t\r\nc\t",
                                 {"0:a", "EOL", "0:b", "EOL", "0:c", "EOL"}},
                      RecordCase{"TwoTabsBeforeLineEnd", "a\t\t\n", {"0:a", "1:", "EOL"}},
                      RecordCase{"LeadingTab", "\tb\n", {"0:", "1:b", "EOL"}},
                      RecordCase{"LineEnds", "a\r\nb\rc\n", {"0:a", "EOL", "0:b", "EOL", "0:c", "EOL"}},
                      RecordCase{"SpacesBelongToFields", " a b \tc\n", {"0: a b ", "1:c", "EOL"}},
                      RecordCase{"FinalLineEndGivesNoExtraLine", "a\n", {"0:a", "EOL"}},
                      RecordCase{"Empty", "", {}}));

class SpaceDelimitedFile : public ::testing::TestWithParam<RecordCase> {};

TEST_P(SpaceDelimitedFile, Events) {
    RecordingWords reader;
    reader.load(new MemoryInput(GetParam().text));
    EXPECT_EQ(reader.events, GetParam().expected);
}

// Any run of blanks separates words. Blank lines and lines starting with '#' give no callbacks at
// all, not even EOL. A later '#' is an ordinary word.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpaceDelimitedFile,
    ::testing::Values(
        RecordCase{"Words", "text/html  html\thtm\n", {"0:text/html", "1:html", "2:htm", "EOL"}},
        RecordCase{"CommentsAndEmptyLinesGiveNoCall",
                   "# types\n\n  \t\n   # indented\r\nimage/png png\r\n",
                   {"0:image/png", "1:png", "EOL"}},
        RecordCase{"HashLaterInLineIsAWord", "a # b", {"0:a", "1:#", "2:b", "EOL"}},
        RecordCase{"LeadingAndTrailingBlanks", "\t a \x0b b  \rc", {"0:a", "1:b", "EOL", "0:c", "EOL"}},
        RecordCase{"Empty", "", {}}));

TEST(TabDelimitedSave, WritesThreeFieldsPerRecordWithTheStreamsLineEnd) {
    RecordingTabs writer;
    // Exactly three fields are written per record, so the fourth field "extra" is dropped. Each
    // record ends with the stream's own line end, and the output is flushed.
    writer.records = {{"1", "", "KEY1"}, {"2", "Title", "KEY2", "extra"}};
    std::string text;
    bool flushed = false;
    writer.save(new MemoryOutput(&text, &flushed, "\r\n"));
    EXPECT_EQ(text, "1\t\tKEY1\r\n2\tTitle\tKEY2\r\n");
    EXPECT_TRUE(flushed);
}

TEST(TabDelimitedSave, NoRecordsWritesNothing) {
    RecordingTabs writer;
    std::string text;
    bool flushed = false;
    writer.save(new MemoryOutput(&text, &flushed, "\n"));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(flushed);
}

TEST(TabDelimitedSave, WrittenRecordsReadBack) {
    RecordingTabs writer;
    // The record "8","","" is written as "8\t\t\n". Reading it back gives only "0:8", "1:" and
    // EOL, because a tab just before a line end gives no field.
    writer.records = {{"7", "a b", "K"}, {"8", "", ""}};
    std::string text;
    bool flushed = false;
    writer.save(new MemoryOutput(&text, &flushed, "\n"));
    RecordingTabs reader;
    reader.load(new MemoryInput(text));
    EXPECT_EQ(reader.events, (Events{"0:7", "1:a b", "2:K", "EOL", "0:8", "1:", "EOL"}));
}

/* A callback's exception ends the reading, and the stream is still released. */
TEST(PropertyFileErrors, CallbackExceptionStopsReadingAndReleasesTheStream) {
    class Failing : public RecordingProperties {
    public:
        // Throws after the second line is recorded, so the third line must never reach this
        // callback.
        void setProperty(CSString *name, CSString *value) override {
            RecordingProperties::setProperty(name, value);
            if (lines.size() == 2)
                CSException::throwException(CS_CONTEXT, CS_ERR_GENERIC, "bad line");
        }
    } reader;
    bool destroyed = false;
    // try_/catch_ catch the thrown CSException. The ADD_FAILURE runs only if load returns
    // normally.
    try_(f) {
        reader.load(new MemoryInput("a=1\nb=2\nc=3\n", &destroyed));
        ADD_FAILURE() << "no exception";
    }
    catch_(f) {
        EXPECT_STREQ(CSException::current().getMessage(), "bad line");
    }
    EXPECT_EQ(reader.lines, (Pairs{{"a", "1"}, {"b", "2"}}));
    EXPECT_TRUE(destroyed);
}

TEST(PropertyFileErrors, StreamReleasedAfterNormalEnd) {
    RecordingTabs tabs;
    RecordingWords words;
    RecordingProperties properties;
    bool destroyed[3] = {false, false, false};
    tabs.load(new MemoryInput("a\tb\n", &destroyed[0]));
    words.load(new MemoryInput("a b\n", &destroyed[1]));
    properties.load(new MemoryInput("a b\n", &destroyed[2]));
    // Each reader releases the stream it was given once the input ends.
    EXPECT_TRUE(destroyed[0] && destroyed[1] && destroyed[2]);
}

} // namespace
