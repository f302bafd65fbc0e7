/*
 * A small, lenient push parser for XML documents. It checks no well-formedness,
 * decodes no character or entity references, knows no namespaces and lower-cases
 * element and attribute names. A subclass supplies the input characters and
 * receives the document as events keyed by the element path ("/" followed by
 * the element names joined with "/"): openNode, closeNode and addAttribute.
 *
 * The class chain, from base to most derived:
 * - CSXMLParser: the character-level lexer; turns each character into tokens.
 * - CSXMLProcessor: the character modes (pass-through, UTF-8, 8-bit table), the
 *   detector of the XML declaration's encoding, and the UTF-8 encoder.
 * - CSXML: the callbacks a subclass implements.
 * - CSXMLPrint: callbacks that print the events as text lines.
 * - CSXMLBuffer: reads the characters from a memory buffer and drives the parse.
 *
 * Paths, names and values handed to the callbacks are borrowed: they are valid
 * only during the call. The memory buffer is borrowed for the length of parse().
 * Nothing recurses with the nesting of the input and the memory used is bounded
 * by the input size.
 *
 * Thread-safety: a parser object is used by one thread at a time.
 */
#pragma once

#include "CSString.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

/* Error codes of the parser (the caller adds its own offset). */
constexpr int32_t CS_XML_ERR_NO_MEMORY = -1;
constexpr int32_t CS_XML_ERR_CHAR_TOO_LARGE = -2;

/* Growable byte text, always terminated; growth failure is reported, not thrown. */
class CSXMLString {
public:
    /* Bytes added beyond the length when the text grows. */
    static constexpr size_t GROWTH = 102;

    CSXMLString() = default;
    CSXMLString(const CSXMLString &) = delete;
    CSXMLString &operator=(const CSXMLString &) = delete;
    ~CSXMLString();

    /* False when the text could not grow; it is unchanged then. */
    bool append(char b);
    bool append(const char *text);
    /* Cuts the text to n bytes (n <= length). */
    void setLength(size_t n);
    /* Empties the text and frees its memory. */
    void clear();

    const char *getCString() const { return myData ? myData : ""; }
    size_t length() const { return myLength; }

private:
    char *myData = nullptr;
    size_t myLength = 0;
    size_t myCapacity = 0;
};

/*
 * The lexer. parseChar() classifies one character and appends the resulting
 * tokens to a short list the caller drains with tokenCount()/getToken() and
 * clearTokens(). Usually one character gives one token; a character that
 * resolves held-back (pending) characters gives one token for each of them too.
 */
class CSXMLParser {
public:
    /* What a token completes (bits 0 to 3); 3 to 7 are close marks (construct types). */
    enum Done : uint16_t {
        DONE_NOTHING = 0,
        DONE_NAME = 10,
        DONE_ATTRIBUTE = 11,
        DONE_TEXT = 12,
        DONE_CDATA = 13,
        DONE_COMMENT = 14,
    };
    /* Where the token's character belongs (bits 4 to 7). */
    enum Part : uint16_t {
        PART_NOWHERE = 0,
        PART_NAME = 1,
        PART_ATTRIBUTE_NAME = 2,
        PART_TEXT = 3,
        PART_CDATA = 4,
        PART_COMMENT = 5,
        PART_ATTRIBUTE_VALUE = 6,
    };
    /* Construct types: kept on the construct stack, and as close types (bits 8 to 11). */
    enum Construct : uint16_t {
        CONSTRUCT_ELEMENT = 1,
        CONSTRUCT_END_TAG = 2,
        CONSTRUCT_EMPTY_ELEMENT = 3,
        CONSTRUCT_PROCESSING = 4,
        CONSTRUCT_DECLARATION = 5,
        CONSTRUCT_BRACKET = 6,
        CONSTRUCT_OTHER = 7,
    };
    static constexpr uint16_t PART_SHIFT = 4;
    static constexpr uint16_t CLOSE_SHIFT = 8;
    static constexpr uint16_t FIELD_MASK = 0xF;

    /* Nested markup constructs whose type is kept; deeper ones count as CONSTRUCT_OTHER. */
    static constexpr uint32_t CONSTRUCT_DEPTH = 200;
    /* Characters that may be held back until the next one decides their meaning. */
    static constexpr uint32_t PENDING_MAX = 20;
    /* Tokens one input unit can give at most (two characters, each resolving pending ones). */
    static constexpr uint32_t TOKEN_MAX = 48;

    struct Token {
        uint16_t code;
        uint16_t unit;

        uint16_t done() const { return code & FIELD_MASK; }
        uint16_t part() const { return (code >> PART_SHIFT) & FIELD_MASK; }
        uint16_t closeType() const { return (code >> CLOSE_SHIFT) & FIELD_MASK; }
    };

    CSXMLParser() = default;
    CSXMLParser(const CSXMLParser &) = delete;
    CSXMLParser &operator=(const CSXMLParser &) = delete;
    virtual ~CSXMLParser();

    /* Starts a new document. */
    void resetParser();
    /* Classifies one character; its tokens are appended to the token list. */
    void parseChar(uint16_t ch);

    uint32_t tokenCount() const { return myTokenCount; }
    const Token &getToken(uint32_t i) const { return myTokens[i]; }
    void clearTokens() { myTokenCount = 0; }

private:
    enum State : uint8_t {
        S_CONTENT,        /* between tags, no text collected */
        S_TEXT,           /* between tags, text collected */
        S_TAG_OPEN,       /* after "<" */
        S_TAG_OPEN_SPACE, /* after "<" and white space */
        S_BANG,           /* "<!" held back */
        S_BANG_DASH,      /* "<!-" held back */
        S_CDATA_OPEN,     /* "<![" and a beginning of "CDATA[" held back */
        S_TAG_NAME,
        S_TAG_SPACE, /* inside a tag, between items */
        S_ATTR_NAME,
        S_ATTR_AFTER_NAME, /* white space after an attribute name */
        S_ATTR_EQUALS,     /* after "=", before the value */
        S_ATTR_QUOTED,
        S_ATTR_UNQUOTED,
        S_TAG_MARK, /* "/", "?" or "]" held back inside a tag; myResume is the state it came from */
        S_COMMENT,
        S_COMMENT_END, /* one or two "-" held back */
        S_CDATA,
        S_CDATA_END, /* one or two "]" held back */
        S_SUBSET,    /* the bracketed section of a declaration */
    };

    void emit(uint16_t code, uint16_t unit = 0);
    static uint16_t partCode(Part part) { return (uint16_t)(part << PART_SHIFT); }
    void hold(uint16_t ch);
    void flushPending(Part part);

    void push(uint16_t type);
    uint16_t pop();
    uint16_t currentType() const;

    void contentChar(uint16_t ch);
    void openChar(uint16_t ch);
    void bangChar(uint16_t ch);
    void sectionChar(uint16_t ch, uint16_t endChar, Part part, Done done, State body, State end);
    void subsetChar(uint16_t ch);
    void tagChar(uint16_t ch);
    void markChar(uint16_t ch);
    void itemChar(uint16_t ch);
    void quotedChar(uint16_t ch);
    void singleItem(uint16_t ch);
    void endTag();
    void finishTag(uint16_t done, uint16_t closeType);
    void endSection(uint16_t done);
    uint16_t itemDone() const;
    uint16_t markType(uint16_t ch) const;

    State myState = S_CONTENT;
    State myResume = S_CONTENT;
    uint16_t myQuote = 0;
    uint32_t myPendingCount = 0;
    uint16_t myPending[PENDING_MAX] = {};
    uint32_t myDepth = 0;
    uint16_t myStack[CONSTRUCT_DEPTH] = {};
    uint32_t myTokenCount = 0;
    Token myTokens[TOKEN_MAX] = {};
};

/*
 * Character modes and the XML declaration. Before a declaration names an
 * encoding the input is read as UTF-8. Invalid UTF-8 (bad lead bytes, stray
 * continuation bytes, interrupted or cut-short sequences, overlong forms and
 * values above 65535) reaches the lexer as "?".
 */
class CSXMLProcessor : public CSXMLParser {
public:
    enum CharMode : uint8_t { MODE_PASS_THROUGH = 0, MODE_UTF8 = 1, MODE_8BIT = 2 };

    static constexpr size_t ERROR_TEXT_SIZE = 128;         /* bytes, terminator included */
    static constexpr size_t ENCODING_SIZE = 48;            /* bytes, terminator included */
    static constexpr uint32_t UTF8_MAX_VALUE = 2147483647; /* largest value the encoder writes */
    static constexpr uint32_t UTF8_SEQUENCE_MAX = 6;       /* bytes */

    int32_t getErrorCode() const { return myErrorCode; }
    const char *getErrorText() const { return myErrorText; }
    CharMode getCharMode() const { return myMode; }
    const char *getEncoding() const { return myEncoding; }

    /* Appends value in UTF-8 (1 to 6 bytes); false with the error fields set when it cannot. */
    bool encodeUTF8(CSXMLString *text, uint32_t value);
    /* Fills the 8-bit table for the declared encoding; true when it is "ISO-8859-1". */
    virtual bool initCharTable();

protected:
    /* Starts a new document: lexer, mode UTF-8, no encoding, no error. */
    void resetProcessor();
    /* Passes one input unit (0 to 65535) through the character mode to the lexer. */
    void processChar(uint16_t unit);
    /* The input has ended: a UTF-8 sequence cut short becomes "?". */
    void finishInput();
    void setError(int32_t code, const char *text);

private:
    /* A copy of a name or value for the declaration detector. */
    struct Snippet {
        char text[ENCODING_SIZE];
        uint32_t length;

        void clear() {
            length = 0;
            text[0] = 0;
        }
        void add(uint16_t unit, bool lowerCase);
        bool is(const char *word) const;
    };

    void lexChar(uint16_t ch);
    void utf8Char(uint16_t unit);
    void startSequence(uint16_t lead);
    void endSequence();
    void detect(const Token &token);
    void selectMode(const char *encoding);

    int32_t myErrorCode = 0;
    char myErrorText[ERROR_TEXT_SIZE] = "";
    CharMode myMode = MODE_UTF8;
    char myEncoding[ENCODING_SIZE] = "";
    uint16_t myCharTable[128] = {};

    Snippet myTagName = {};
    Snippet myAttributeName = {};
    Snippet myAttributeValue = {};
    bool myInDeclaration = false;

    uint32_t mySequenceCount = 0;
    uint32_t mySequenceLength = 0;
    uint8_t mySequence[UTF8_SEQUENCE_MAX] = {};
};

/* The operations a subclass supplies: input and events. Each returns false to stop the parse. */
class CSXML : public CSXMLProcessor {
public:
    /* The next input unit (0 to 65535), or -1 at the end of the input. */
    virtual bool getChar(int32_t *ch) = 0;
    virtual bool openNode(const char *path, const char *value) = 0;
    virtual bool closeNode(const char *path) = 0;
    virtual bool addAttribute(const char *path, const char *name, const char *value) = 0;
};

/*
 * Events printed as lines, for tracing and tests:
 *   open PATH "VALUE" / attr PATH NAME="VALUE" / close PATH
 */
class CSXMLPrint : public CSXML {
public:
    bool openNode(const char *path, const char *value) override;
    bool closeNode(const char *path) override;
    bool addAttribute(const char *path, const char *name, const char *value) override;

    /* The lines printed so far (owned by this object). */
    const char *getPrinted() { return myPrinted.getBuffer(true); }
    void clearPrinted() { myPrinted.clear(); }

private:
    CSStaticStringBuffer myPrinted;
};

/*
 * Parses a document held in memory. parse() reports the events; it returns
 * false when a callback returned false or the parse failed (error code and
 * text say which), true when the input ended. Elements still open at the end
 * get no closeNode.
 */
class CSXMLBuffer : public CSXMLPrint {
public:
    /* The document to parse (borrowed); reading starts at its beginning. */
    void setBuffer(const char *data, size_t length);
    bool getChar(int32_t *ch) override;
    bool parse();

private:
    bool drainTokens();
    bool handleToken(const Token &token);
    bool handleDone(uint16_t done);
    bool collect(uint16_t part, uint16_t unit);
    bool openElement();
    bool closeLast();
    bool closeByName(const char *name);
    bool leaf(const char *suffix);
    bool grown(bool ok);
    void clearDocument();

    const unsigned char *myData = nullptr;
    size_t myLength = 0;
    size_t myPosition = 0;

    CSXMLString myPath;
    CSXMLString myName;
    CSXMLString myValue;
    /* Where each open element's "/" starts in myPath, outermost first. */
    std::vector<size_t> myComponents;
    /* How many open elements carry each name, so an end tag finds its element at once. */
    std::unordered_map<std::string, uint32_t> myOpenNames;
};
