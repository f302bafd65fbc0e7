/*
 * Tests CSXMLBuffer, an event-driven XML reader over an in-memory buffer, together with the UTF-8
 * helpers of CSXMLProcessor and the growable CSXMLString. Recorder turns each openNode,
 * addAttribute and closeNode callback into one text line and checks that closes mirror opens.
 * eventsOf and textOf wrap a Recorder for the table-driven cases. A path joins lower-cased element
 * names with "/", and text arrives as a child node whose path ends in "/". setBuffer must come
 * before parse(), and a callback that returns false stops the parse without setting an error code.
 */
#include "CSXML.h"

#include "TestContext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using ::testing::ElementsAreArray;

namespace {

using Events = std::vector<std::string>;

/* Records the events; checks that every close names the innermost open node; can stop after n events. */
class Recorder : public CSXMLBuffer {
public:
    // The path is pushed so that closeNode can check that each close names the innermost node
    // still open.
    bool openNode(const char *path, const char *value) override {
        myOpen.push_back(path);
        return record("open " + std::string(path) + " [" + value + "]");
    }
    // A close without a matching open is reported as a test failure but still recorded, so the
    // event list shows where it happened.
    bool closeNode(const char *path) override {
        EXPECT_FALSE(myOpen.empty()) << "close without open: " << path;
        if (!myOpen.empty()) {
            EXPECT_EQ(myOpen.back(), path);
            myOpen.pop_back();
        }
        return record("close " + std::string(path));
    }
    bool addAttribute(const char *path, const char *name, const char *value) override {
        return record("attr " + std::string(path) + " " + name + "=[" + value + "]");
    }

    // Both vectors are cleared so that one Recorder can parse several documents;
    // ParseStartsOverInUTF8 relies on this. It returns parse()'s own result.
    bool run(const std::string &doc) {
        myEvents.clear();
        myOpen.clear();
        setBuffer(doc.data(), doc.size());
        return parse();
    }

    Events myEvents;
    std::vector<std::string> myOpen;
    // SIZE_MAX means the callbacks never ask the parser to stop.
    size_t myStopAfter = SIZE_MAX;

private:
    // Returns false exactly on the n-th stored event. For example, with myStopAfter 3 the third
    // event is kept and its callback returns false.
    bool record(std::string event) {
        myEvents.push_back(std::move(event));
        return myEvents.size() < myStopAfter;
    }
};

// Also requires that the parse succeeded and left error code 0, so every table case doubles as a
// no-error check.
Events eventsOf(const std::string &doc) {
    Recorder r;
    EXPECT_TRUE(r.run(doc)) << doc;
    EXPECT_EQ(r.getErrorCode(), 0);
    return r.myEvents;
}

/* The value of the text inside <a>...</a>. */
std::string textOf(const std::string &prefix, const std::string &text) {
    // Takes the first event that starts with "open /a/ [", then drops that 10-character prefix and
    // the closing "]". For example, "open /a/ [xy]" has 13 characters, and substr(10, 2) gives
    // "xy".
    Events events = eventsOf(prefix + "<a>" + text + "</a>");
    for (const std::string &e : events)
        if (e.rfind("open /a/ [", 0) == 0)
            return e.substr(10, e.size() - 11);
    return "<no text event>";
}

// The XML declaration arrives as a node named "?xml" whose pseudo-attributes are ordinary
// attribute events. The text "abc" becomes its own node, "/brimvault/command/".
TEST(CSXMLBuffer, CommandDocumentGivesEventsInOrder) {
    EXPECT_THAT(eventsOf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                         "<brimvault><command name=\"x\">abc</command></brimvault>"),
                ElementsAreArray({
                    "open /?xml []",
                    "attr /?xml version=[1.0]",
                    "attr /?xml encoding=[UTF-8]",
                    "close /?xml",
                    "open /brimvault []",
                    "open /brimvault/command []",
                    "attr /brimvault/command name=[x]",
                    "open /brimvault/command/ [abc]",
                    "close /brimvault/command/",
                    "close /brimvault/command",
                    "close /brimvault",
                }));
}

// Text made only of white space is still reported, once before <b/> and once after it.
TEST(CSXMLBuffer, WhiteSpaceBetweenTagsIsText) {
    EXPECT_THAT(eventsOf("<a>\n <b/>\n</a>"), ElementsAreArray({
                                                  "open /a []",
                                                  "open /a/ [\n ]",
                                                  "close /a/",
                                                  "open /a/b []",
                                                  "close /a/b",
                                                  "open /a/ [\n]",
                                                  "close /a/",
                                                  "close /a",
                                              }));
}

struct DocCase {
    const char *title;
    const char *doc;
    Events events;
};

class CSXMLDocuments : public ::testing::TestWithParam<DocCase> {};

TEST_P(CSXMLDocuments, GiveEvents) {
    EXPECT_THAT(eventsOf(GetParam().doc), ElementsAreArray(GetParam().events)) << GetParam().doc;
}

// In these cases names are lower-cased but values are not, and entities are never expanded. An end
// tag closes the innermost open element of its name and everything inside it, while an end tag
// that matches nothing is dropped. Elements still open at the end of input get no close event. In
// "it''s" only "it" is a value: the following quoted "s" has no name and is skipped.
const DocCase DOC_CASES[] = {
    {"capitals lowered in names only",
     "<Space TITLE='My Title'>Mixed Case</SPACE>",
     {"open /space []", "attr /space title=[My Title]", "open /space/ [Mixed Case]", "close /space/",
      "close /space"}},
    {"entities arrive unchanged",
     "<a t=\"&lt;&#65;\">x &amp; y&gt;</a>",
     {"open /a []", "attr /a t=[&lt;&#65;]", "open /a/ [x &amp; y&gt;]", "close /a/", "close /a"}},
    {"empty element",
     "<r><e/><f x='1'/><g y/><h z=2/></r>",
     {"open /r []", "open /r/e []", "close /r/e", "open /r/f []", "attr /r/f x=[1]", "close /r/f",
      "open /r/g []", "attr /r/g y=[]", "close /r/g", "open /r/h []", "attr /r/h z=[2]", "close /r/h",
      "close /r"}},
    {"stray end tag ignored", "<a></b>x</a>", {"open /a []", "open /a/ [x]", "close /a/", "close /a"}},
    {"outer end tag closes inner elements innermost first",
     "<a><b><c></a>",
     {"open /a []", "open /a/b []", "open /a/b/c []", "close /a/b/c", "close /a/b", "close /a"}},
    {"end tag closes the innermost element of its name",
     "<a><a><b></a>",
     {"open /a []", "open /a/a []", "open /a/a/b []", "close /a/a/b", "close /a/a"}},
    {"comment",
     "<a><!-- a <b> & c - d --></a>",
     {"open /a []", "open /a/!-- [ a <b> & c - d ]", "close /a/!--", "close /a"}},
    {"comment ended by three dashes keeps one", "<!--x--->", {"open /!-- [x-]", "close /!--"}},
    {"empty comment", "<!---->", {"open /!-- []", "close /!--"}},
    {"CDATA section",
     "<a><![CDATA[<b>&amp;]]x]]]></a>",
     {"open /a []", "open /a/![CDATA[ [<b>&amp;]]x]]", "close /a/![CDATA[", "close /a"}},
    {"text before a comment is completed first",
     "<a>t<!--c--></a>",
     {"open /a []", "open /a/ [t]", "close /a/", "open /a/!-- [c]", "close /a/!--", "close /a"}},
    {"attribute forms",
     "<a b = \"1 >\" c='it''s' d=e f g/h>",
     {"open /a []", "attr /a b=[1 >]", "attr /a c=[it]", "attr /a d=[e]", "attr /a f=[]", "attr /a g/h=[]"}},
    {"slash not before > is part of the name",
     "<a/b>x</a/b>",
     {"open /a/b []", "open /a/b/ [x]", "close /a/b/", "close /a/b"}},
    {"processing instruction closed by ?>",
     "<?pi?><?go now?>",
     {"open /?pi []", "close /?pi", "open /?go []", "attr /?go now=[]", "close /?go"}},
    {"declaration closes at >, content model items are attributes",
     "<!ELEMENT a (b|c)*>",
     {"open /!element []", "attr /!element a=[]", "attr /!element (=[]", "attr /!element b=[]",
      "attr /!element |=[]", "attr /!element c=[]", "attr /!element )=[]", "attr /!element *=[]",
      "close /!element"}},
    {"declaration with a bracketed subset",
     "<!DOCTYPE r [ <!ENTITY e \"]>\"> <!-- c --> ]><r/>",
     {"open /!doctype []", "attr /!doctype r=[]", "open /!doctype/!entity []", "attr /!doctype/!entity e=[]",
      "close /!doctype/!entity", "open /!doctype/!-- [ c ]", "close /!doctype/!--", "close /!doctype",
      "open /r []", "close /r"}},
    {"quoted strings without a name are skipped",
     "<!DOCTYPE r SYSTEM 'a>b'><a 'x' b \"y\">",
     {"open /!doctype []", "attr /!doctype r=[]", "attr /!doctype system=[]", "close /!doctype", "open /a []",
      "attr /a b=[]"}},
    {"<! that is no comment or CDATA begins a declaration name",
     "<!-x><![CDX>",
     {"open /!-x []", "close /!-x", "open /![cdx []", "close /![cdx"}},
    {"white space after < makes a construct closed at >", "< a>t", {"open /a []", "close /a"}},
    {"text at the end and open elements get no events", "<a><b>tail", {"open /a []", "open /a/b []"}},
    {"text before the first tag", "hi<a/>", {"open / [hi]", "close /", "open /a []", "close /a"}},
    {"empty input", "", {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CSXMLDocuments, ::testing::ValuesIn(DOC_CASES));

struct TextCase {
    const char *title;
    std::string input;
    std::string text;
};

class CSXMLUTF8 : public ::testing::TestWithParam<TextCase> {};

// Each malformed UTF-8 sequence becomes one "?", and so does a well-formed character above 65535.
// The check runs both after a UTF-8 declaration and with no declaration at all.
TEST_P(CSXMLUTF8, TextArrivesRepaired) {
    EXPECT_EQ(textOf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", GetParam().input), GetParam().text);
    /* Before any declaration the input is read as UTF-8 too. */
    EXPECT_EQ(textOf("", GetParam().input), GetParam().text);
}

// A lead byte that interrupts a sequence starts a fresh sequence, so "\xE2\xC3\xA9" gives "?"
// followed by a complete é. Each stray continuation byte gives its own "?".
const TextCase UTF8_CASES[] = {
    {"two-byte character kept", "\xC3\xA9", "\xC3\xA9"},
    {"three-byte character kept", "\xE2\x82\xAC", "\xE2\x82\xAC"},
    {"overlong two-byte form", "\xC1\x81", "?"},
    {"overlong three-byte form", "\xE0\x81\x81", "?"},
    {"four-byte value above 65535", "\xF0\x9F\x98\x80", "?"},
    {"five-byte form", "\xF8\x88\x80\x80\x80", "?"},
    {"six-byte form", "\xFC\x84\x80\x80\x80\x80", "?"},
    {"lead bytes 0xFE and 0xFF", "\xFE\xFF", "??"},
    {"stray continuation bytes",
     "a\x80\xBF"
     "b",
     "a??b"},
    {"sequence interrupted by ASCII",
     "\xC3"
     "A\xE2\x82"
     "B",
     "?A?B"},
    {"sequence interrupted by a lead byte", "\xE2\xC3\xA9", "?\xC3\xA9"},
    {"sequence interrupted by the end tag", "\xF0\x9F", "?"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CSXMLUTF8, ::testing::ValuesIn(UTF8_CASES));

TEST(CSXMLBuffer, SequenceCutShortByEndOfInputBecomesQuestionMark) {
    /* The "?" that ends the input begins a new attribute name, which completes the pending one. */
    EXPECT_THAT(eventsOf("<a b \xE2\x82"), ElementsAreArray({"open /a []", "attr /a b=[]"}));
    // With nothing after "b", the pending attribute is never completed and produces no event.
    EXPECT_THAT(eventsOf("<a b "), ElementsAreArray({"open /a []"}));
}

/* True when s is well-formed UTF-8 of characters up to 65535 in their shortest form. */
bool isValidBmpUTF8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char b = (unsigned char)s[i];
        size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        uint32_t v = n == 1 ? b : b & (0x7F >> n);
        for (size_t k = 1; k < n; k++) {
            if (((unsigned char)s[i + k] & 0xC0) != 0x80)
                return false;
            v = v << 6 | ((unsigned char)s[i + k] & 0x3F);
        }
        if ((n == 2 && v < 0x80) || (n == 3 && v < 0x800))
            return false;
        i += n;
    }
    return true;
}

// Runs 128*128 = 16384 inputs. The output must be valid and must end in 'z', which shows that the
// repair never swallows the ASCII byte after a broken sequence. ASSERT stops at the first bad
// pair.
TEST(CSXMLBuffer, EveryHighBytePairGivesValidText) {
    for (int b1 = 0x80; b1 <= 0xFF; b1++) {
        for (int b2 = 0x80; b2 <= 0xFF; b2++) {
            std::string input{(char)b1, (char)b2, (char)0x80, 'z'};
            std::string text = textOf("", input);
            ASSERT_TRUE(isValidBmpUTF8(text)) << std::hex << b1 << " " << b2;
            ASSERT_EQ(text.back(), 'z');
        }
    }
}

// Encoding names match regardless of case, and getEncoding returns the name as written. Index 5 is
// the text event: the declaration gives 4 events and <a> gives 1. Under windows-1252 the mode is
// 8-bit, yet 0xE9 still becomes "?". In pass-through mode the byte is taken as its own character
// value, so it is written as é.
TEST(CSXMLBuffer, DeclaredEncodingSelectsCharacterMode) {
    struct {
        const char *encoding;
        CSXMLProcessor::CharMode mode;
        const char *text; /* what byte 0xE9 becomes */
    } cases[] = {
        {"iso-8859-1", CSXMLProcessor::MODE_8BIT, "\xC3\xA9"},
        {"ISO-8859-1", CSXMLProcessor::MODE_8BIT, "\xC3\xA9"},
        {"windows-1252", CSXMLProcessor::MODE_8BIT, "?"},
        {"ISO-10646-UCS-2", CSXMLProcessor::MODE_PASS_THROUGH, "\xC3\xA9"},
        {"Unicode", CSXMLProcessor::MODE_PASS_THROUGH, "\xC3\xA9"},
        {"Utf-8", CSXMLProcessor::MODE_UTF8, "?"},
    };
    for (const auto &c : cases) {
        Recorder r;
        std::string decl = std::string("<?xml version=\"1.0\" encoding=\"") + c.encoding + "\"?>";
        ASSERT_TRUE(r.run(decl + "<a>\xE9 x</a>"));
        EXPECT_EQ(r.getCharMode(), c.mode) << c.encoding;
        EXPECT_STREQ(r.getEncoding(), c.encoding);
        EXPECT_EQ(r.myEvents.at(5), "open /a/ [" + std::string(c.text) + " x]") << c.encoding;
    }
}

// Only a declaration named exactly "xml" that carries an encoding attribute changes the mode.
// Otherwise the mode stays UTF-8 and the encoding stays empty.
TEST(CSXMLBuffer, OnlyTheXMLDeclarationSetsTheEncoding) {
    for (const char *doc : {"<?xmlx encoding='iso-8859-1'?>", "<a encoding='iso-8859-1'/>",
                            "<?xml version='1.0'?><a encoding='iso-8859-1'/>"}) {
        Recorder r;
        ASSERT_TRUE(r.run(doc));
        EXPECT_EQ(r.getCharMode(), CSXMLProcessor::MODE_UTF8) << doc;
        EXPECT_STREQ(r.getEncoding(), "") << doc;
    }
}

// The first parse switches to 8-bit mode. The second parse reads C3 A9 as one UTF-8 character,
// which shows that run() and parse() reset the mode.
TEST(CSXMLBuffer, ParseStartsOverInUTF8) {
    Recorder r;
    ASSERT_TRUE(r.run("<?xml version='1.0' encoding='iso-8859-1'?><a>\xE9</a>"));
    EXPECT_EQ(r.myEvents.at(5), "open /a/ [\xC3\xA9]");
    ASSERT_TRUE(r.run("<a>\xC3\xA9</a>"));
    EXPECT_THAT(r.myEvents, ElementsAreArray({"open /a []", "open /a/ [\xC3\xA9]", "close /a/", "close /a"}));
    EXPECT_EQ(r.getCharMode(), CSXMLProcessor::MODE_UTF8);
}

// Only the ISO-8859-1 name, in any case, builds a table; the alias "latin1" is not recognized.
TEST(CSXMLProcessor, InitCharTableKnowsOnlyLatin1) {
    Recorder r;
    ASSERT_TRUE(r.run("<?xml encoding='latin1'?>"));
    EXPECT_FALSE(r.initCharTable());
    ASSERT_TRUE(r.run("<?xml encoding='Iso-8859-1'?>"));
    EXPECT_TRUE(r.initCharTable());
}

// Values from 0x10000 up to 31 bits are encoded in the older four-to-six-byte forms, even though
// the parser turns such characters in its input into "?".
TEST(CSXMLProcessor, EncodeUTF8WritesOneToSixBytes) {
    struct {
        uint32_t value;
        std::string bytes;
    } cases[] = {
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
        {0x200000, "\xF8\x88\x80\x80\x80"},
        {0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF"},
        {0x4000000, "\xFC\x84\x80\x80\x80\x80"},
        {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
    };
    Recorder r;
    for (const auto &c : cases) {
        CSXMLString text;
        ASSERT_TRUE(r.encodeUTF8(&text, c.value));
        EXPECT_EQ(std::string(text.getCString(), text.length()), c.bytes) << std::hex << c.value;
    }
}

// Besides failing and setting the error code and text, the call leaves the string's earlier
// contents unchanged.
TEST(CSXMLProcessor, EncodeUTF8RefusesValuesAbove31Bits) {
    Recorder r;
    CSXMLString text;
    ASSERT_TRUE(text.append("ab"));
    EXPECT_FALSE(r.encodeUTF8(&text, 0x80000000u));
    EXPECT_EQ(r.getErrorCode(), CS_XML_ERR_CHAR_TOO_LARGE);
    EXPECT_STREQ(r.getErrorText(), "AES parse error- UNICODE character too large to be encoded as UTF-8");
    EXPECT_STREQ(text.getCString(), "ab");
}

// 1000 single-character appends force the buffer to grow. setLength truncates and keeps the string
// terminated, and clear empties it back to "".
TEST(CSXMLString, GrowsAndStaysTerminated) {
    CSXMLString s;
    EXPECT_STREQ(s.getCString(), "");
    std::string expected;
    for (int i = 0; i < 1000; i++) {
        ASSERT_TRUE(s.append((char)('a' + i % 26)));
        expected += (char)('a' + i % 26);
    }
    EXPECT_EQ(s.getCString(), expected);
    s.setLength(3);
    EXPECT_STREQ(s.getCString(), "abc");
    s.clear();
    EXPECT_EQ(s.length(), 0u);
    EXPECT_STREQ(s.getCString(), "");
}

// The seven events come from the open of a, its attribute, the open of b, the text node, and three
// closes. For every n from 1 to 7, parse must return false with error code 0 and exactly the first
// n events, so no callback runs after one has returned false.
TEST(CSXMLBuffer, CallbackReturningFalseStopsTheParse) {
    const std::string doc = "<a x='1'><b>t</b></a>";
    Events all = eventsOf(doc);
    ASSERT_EQ(all.size(), 7u);
    for (size_t n = 1; n <= all.size(); n++) {
        Recorder r;
        r.myStopAfter = n;
        EXPECT_FALSE(r.run(doc)) << n;
        EXPECT_EQ(r.getErrorCode(), 0);
        EXPECT_THAT(r.myEvents, ElementsAreArray(all.begin(), all.begin() + n));
    }
}

TEST(CSXMLBuffer, GetCharReturningFalseStopsTheParse) {
    class Refusing : public Recorder {
        // Supplies 'x' three times, then returns false, so the parser never reads the buffer
        // passed to run.
        bool getChar(int32_t *ch) override {
            *ch = 'x';
            return myGiven++ < 3;
        }
        int myGiven = 0;
    } r;
    EXPECT_FALSE(r.run("ignored"));
    // The pending text "xxx" is never completed, so no event is recorded before the parse stops.
    EXPECT_TRUE(r.myEvents.empty());
}

/* Keeps only path lengths, so that deep documents stay cheap to check. */
class DepthChecker : public CSXMLBuffer {
public:
    // Only path lengths are stored. Storing 100000 full paths, each up to about 200000 characters
    // long, would need far too much memory.
    bool openNode(const char *path, const char *) override {
        myOpen.push_back(strlen(path));
        return true;
    }
    bool closeNode(const char *path) override {
        EXPECT_EQ(myOpen.back(), strlen(path));
        if (myCloses++ == 0)
            myFirstClose = strlen(path);
        myOpen.pop_back();
        return true;
    }
    bool addAttribute(const char *, const char *, const char *) override { return true; }

    std::vector<size_t> myOpen;
    size_t myCloses = 0;
    size_t myFirstClose = 0;
};

// Each "</x>" matches no open element and is ignored. The final "</r>" then closes all DEPTH + 1
// elements, innermost first. The first close path is "/r" followed by DEPTH copies of "/e", which
// is 2 + 2*DEPTH characters.
TEST(CSXMLBuffer, DeepNestingClosesInnermostFirst) {
    constexpr size_t DEPTH = 100000;
    std::string doc = "<r>";
    for (size_t i = 0; i < DEPTH; i++)
        doc += "<e>";
    for (size_t i = 0; i < DEPTH; i++)
        doc += "</x>";
    doc += "</r>";
    DepthChecker c;
    c.setBuffer(doc.data(), doc.size());
    ASSERT_TRUE(c.parse());
    EXPECT_EQ(c.myCloses, DEPTH + 1);
    EXPECT_EQ(c.myFirstClose, 2 + 2 * DEPTH);
    EXPECT_TRUE(c.myOpen.empty());
}

// The final check shows that <a>t</a>, read after the 300 nested declarations, still gives its
// four events at the end of the list.
TEST(CSXMLBuffer, DeeplyNestedDeclarationsStayBalanced) {
    /* Deeper than the construct stack keeps: the parse goes on and every close matches its open. */
    std::string doc;
    for (int i = 0; i < 300; i++)
        doc += "<!d [";
    for (int i = 0; i < 300; i++)
        doc += "]>";
    doc += "<a>t</a>";
    Recorder r;
    ASSERT_TRUE(r.run(doc));
    ASSERT_GE(r.myEvents.size(), 4u);
    EXPECT_EQ(r.myEvents[r.myEvents.size() - 4], "open /a []");
    EXPECT_TRUE(r.myOpen.empty());
}

TEST(CSXMLPrint, PrintsEventsAsLines) {
    // A CSXMLBuffer with no overrides writes each event as one line into getPrinted(), with node
    // and attribute values in double quotes.
    CSXMLBuffer p;
    const std::string doc = "<a k='v'>t</a>";
    p.setBuffer(doc.data(), doc.size());
    ASSERT_TRUE(p.parse());
    EXPECT_STREQ(p.getPrinted(), "open /a \"\"\n"
                                 "attr /a k=\"v\"\n"
                                 "open /a/ \"t\"\n"
                                 "close /a/\n"
                                 "close /a\n");
}

} // namespace
