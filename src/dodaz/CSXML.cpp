/*
 * Turns a byte stream into path-addressed callbacks for elements, attributes, text, CDATA and
 * comments. CSXMLParser is a character-level state machine that appends tokens to a bounded list
 * and tracks open constructs on a small stack; each token carries a done code, a part code, an
 * optional close type and one character. CSXMLProcessor sits in front of it: it decodes bytes as
 * UTF-8, Latin-1 or other 8-bit text, or passes them through. It also watches each character's new
 * tokens for an encoding in the "?xml" declaration and switches mode for the bytes that follow.
 * CSXMLBuffer feeds bytes from memory and drains the tokens after each byte. It builds a slash
 * path such as "/doc/item" and uses it to call openNode(), addAttribute() and closeNode();
 * CSXMLPrint writes those calls as lines.
 */
#include "CSXML.h"
#include "CSException.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

namespace {

constexpr char NO_MEMORY_TEXT[] = "AES parse error- insufficient memory";
constexpr char TOO_LARGE_TEXT[] = "AES parse error- UNICODE character too large to be encoded as UTF-8";
/* What an undecodable input character becomes. */
constexpr uint16_t REPLACEMENT = '?';
/* What the declaration detector keeps of a character above 127. */
constexpr char DETECTOR_WIDE = '~';
/* The rest of "<![CDATA[" after "<![". */
constexpr char CDATA_OPENER[] = "CDATA[";
// Excludes the terminator: six characters.
constexpr uint32_t CDATA_OPENER_LENGTH = sizeof(CDATA_OPENER) - 1;

bool isSpace(uint16_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/* Characters of a declaration's content model that form an item of their own. */
bool isSingleItem(uint16_t c) {
    return c == '*' || c == '+' || c == '(' || c == ')' || c == ',' || c == '|' || c == '[';
}

uint16_t lowerAscii(uint16_t c) {
    return (c >= 'A' && c <= 'Z') ? (uint16_t)(c - 'A' + 'a') : c;
}

// Close types form one contiguous range of construct codes, from CONSTRUCT_EMPTY_ELEMENT to
// CONSTRUCT_OTHER; codes outside it close nothing.
bool isCloseType(uint16_t t) {
    return t >= CSXMLParser::CONSTRUCT_EMPTY_ELEMENT && t <= CSXMLParser::CONSTRUCT_OTHER;
}

} // namespace

// ---------------------------------------------------------------- CSXMLString

CSXMLString::~CSXMLString() {
    free(myData);
}

bool CSXMLString::append(char b) {
    // Growth is needed when fewer than two bytes are free: one for the new byte and one for the
    // terminator kept after it.
    if (myCapacity - myLength < 2) {
        /* Grows by half again as well, so that long texts are not copied over and over. */
        size_t capacity = myLength + GROWTH + myLength / 2;
        // At length 100 the new capacity is 150 plus GROWTH. On failure realloc leaves the old
        // block in place, so the text is unchanged and false is returned.
        void *p = realloc(myData, capacity);
        if (!p)
            return false;
        myData = static_cast<char *>(p);
        myCapacity = capacity;
    }
    myData[myLength++] = b;
    myData[myLength] = 0;
    return true;
}

bool CSXMLString::append(const char *text) {
    size_t start = myLength;
    for (; *text; text++) {
        if (!append(*text)) {
            // All or nothing: a failed byte rolls the text back to its length before the call.
            setLength(start);
            return false;
        }
    }
    return true;
}

void CSXMLString::setLength(size_t n) {
    // Only shortens; a larger n is ignored, so an empty, never-allocated text is never written.
    if (n < myLength) {
        myLength = n;
        myData[n] = 0;
    }
}

void CSXMLString::clear() {
    free(myData);
    myData = nullptr;
    myLength = 0;
    myCapacity = 0;
}

// ---------------------------------------------------------------- CSXMLParser

CSXMLParser::~CSXMLParser() = default;

void CSXMLParser::resetParser() {
    myState = S_CONTENT;
    myResume = S_CONTENT;
    myQuote = 0;
    myPendingCount = 0;
    myDepth = 0;
    myTokenCount = 0;
}

void CSXMLParser::emit(uint16_t code, uint16_t unit) {
    /* The list is sized for the most one input unit can give; the check keeps it in bounds regardless. */
    if (myTokenCount < TOKEN_MAX)
        myTokens[myTokenCount++] = {code, unit};
}

void CSXMLParser::hold(uint16_t ch) {
    if (myPendingCount < PENDING_MAX)
        myPending[myPendingCount++] = ch;
}

void CSXMLParser::flushPending(Part part) {
    for (uint32_t i = 0; i < myPendingCount; i++)
        emit(partCode(part), myPending[i]);
    myPendingCount = 0;
}

void CSXMLParser::push(uint16_t type) {
    // Depth keeps counting past CONSTRUCT_DEPTH so that pushes and pops stay paired; levels above
    // the stack read as CONSTRUCT_OTHER.
    if (myDepth < CONSTRUCT_DEPTH)
        myStack[myDepth] = type;
    myDepth++;
}

uint16_t CSXMLParser::pop() {
    if (myDepth == 0)
        return CONSTRUCT_OTHER;
    myDepth--;
    return myDepth < CONSTRUCT_DEPTH ? myStack[myDepth] : (uint16_t)CONSTRUCT_OTHER;
}

uint16_t CSXMLParser::currentType() const {
    if (myDepth == 0 || myDepth > CONSTRUCT_DEPTH)
        return CONSTRUCT_OTHER;
    return myStack[myDepth - 1];
}

void CSXMLParser::parseChar(uint16_t ch) {
    switch (myState) {
    case S_CONTENT:
    case S_TEXT:
        contentChar(ch);
        break;
    case S_TAG_OPEN:
    case S_TAG_OPEN_SPACE:
        openChar(ch);
        break;
    case S_BANG:
    case S_BANG_DASH:
    case S_CDATA_OPEN:
        bangChar(ch);
        break;
    case S_COMMENT:
    case S_COMMENT_END:
        sectionChar(ch, '-', PART_COMMENT, DONE_COMMENT, S_COMMENT, S_COMMENT_END);
        break;
    case S_CDATA:
    case S_CDATA_END:
        sectionChar(ch, ']', PART_CDATA, DONE_CDATA, S_CDATA, S_CDATA_END);
        break;
    case S_SUBSET:
        subsetChar(ch);
        break;
    case S_TAG_MARK:
        markChar(ch);
        break;
    default:
        tagChar(ch);
        break;
    }
}

void CSXMLParser::contentChar(uint16_t ch) {
    // DONE_TEXT is emitted only when text was collected since the last markup, so "<a><b>" gives
    // none between the tags.
    if (ch == '<') {
        if (myState == S_TEXT)
            emit(DONE_TEXT);
        myState = S_TAG_OPEN;
        return;
    }
    emit(partCode(PART_TEXT), ch);
    myState = S_TEXT;
}

/* The first character after "<" decides the construct and, "!" aside, begins its name. */
void CSXMLParser::openChar(uint16_t ch) {
    // Space right after "<" makes the construct CONSTRUCT_OTHER and further space is skipped; "<
    // a>" gets the name "a" but closes at its ">" like a declaration.
    if (isSpace(ch)) {
        if (myState == S_TAG_OPEN) {
            push(CONSTRUCT_OTHER);
            myState = S_TAG_OPEN_SPACE;
        }
        return;
    }
    if (myState == S_TAG_OPEN) {
        // The "!" is held rather than emitted, because it belongs to a name only when no comment
        // or CDATA opener follows.
        if (ch == '!') {
            push(CONSTRUCT_DECLARATION);
            hold(ch);
            myState = S_BANG;
            return;
        }
        // The first character stays in the name: an end tag's name begins with "/" and a
        // processing instruction's with "?", which detect() and CSXMLBuffer::handleDone() test
        // for.
        push(ch == '/'   ? CONSTRUCT_END_TAG
             : ch == '?' ? CONSTRUCT_PROCESSING
             : ch == '[' ? CONSTRUCT_BRACKET
                         : CONSTRUCT_ELEMENT);
    }
    myState = S_TAG_NAME;
    emit(partCode(PART_NAME), ch);
}

/* "<!" may begin a comment or a CDATA section; otherwise the held characters begin a declaration's name. */
void CSXMLParser::bangChar(uint16_t ch) {
    if (myState == S_BANG && ch == '-') {
        hold(ch);
        myState = S_BANG_DASH;
        return;
    }
    if (myState == S_BANG_DASH && ch == '-') {
        // The held "!-" is dropped; the DECLARATION pushed at "!" stays until endSection() pops
        // it.
        myPendingCount = 0;
        myState = S_COMMENT;
        return;
    }
    if (myState == S_BANG && ch == '[') {
        hold(ch);
        myState = S_CDATA_OPEN;
        return;
    }
    // Pending holds "![" before the opener, hence the offset of 2: after "<![C" the count is 3 and
    // the next character is compared with 'D'; at 8 held characters the section begins.
    if (myState == S_CDATA_OPEN && ch == (uint16_t)CDATA_OPENER[myPendingCount - 2]) {
        hold(ch);
        if (myPendingCount == 2 + CDATA_OPENER_LENGTH) {
            myPendingCount = 0;
            myState = S_CDATA;
        }
        return;
    }
    // Anything else: the held characters start the name, so "<!DOCTYPE" gives "!DOCTYPE" and
    // "<!-x" gives "!-x".
    myState = S_TAG_NAME;
    flushPending(PART_NAME);
    tagChar(ch);
}

/* Comment and CDATA text, ended by two end characters ("-" or "]") and ">". */
void CSXMLParser::sectionChar(uint16_t ch, uint16_t endChar, Part part, Done done, State body, State end) {
    if (myState == body) {
        if (ch == endChar) {
            hold(ch);
            myState = end;
        } else {
            emit(partCode(part), ch);
        }
        return;
    }
    // In the end state one or two end characters are held. "--->" puts one "-" into the comment
    // and keeps two for the ">"; with only one held, as in "a->", the "-" and ">" are plain text.
    if (ch == '>' && myPendingCount == 2) {
        myPendingCount = 0;
        endSection(done);
        return;
    }
    if (ch == endChar) {
        if (myPendingCount == 2)
            emit(partCode(part), endChar);
        else
            hold(ch);
        return;
    }
    flushPending(part);
    emit(partCode(part), ch);
    myState = body;
}

/* Inside "[ ... ]" of a declaration: nested markup; "]" returns to the declaration. */
void CSXMLParser::subsetChar(uint16_t ch) {
    if (ch == '<') {
        myState = S_TAG_OPEN;
    } else if (ch == ']') {
        // Pops the BRACKET pushed at "[" and returns to the declaration, reporting "]" as a
        // one-character attribute like the "[" that opened it.
        pop();
        myState = S_TAG_SPACE;
        emit(partCode(PART_ATTRIBUTE_NAME), ch);
        emit(DONE_ATTRIBUTE);
    }
}

void CSXMLParser::tagChar(uint16_t ch) {
    // Inside quotes every character, ">" included, belongs to the value.
    if (myState == S_ATTR_QUOTED) {
        quotedChar(ch);
    } else if (ch == '>') {
        endTag();
    } else if (markType(ch) != 0) {
        // A possible closing mark is held until the next character shows whether ">" follows; the
        // current state is saved to resume with.
        hold(ch);
        myResume = myState;
        myState = S_TAG_MARK;
    } else if (isSingleItem(ch)) {
        singleItem(ch);
    } else {
        itemChar(ch);
    }
}

/* A held "/", "?" or "]" closes the construct when ">" follows; otherwise it is an ordinary character. */
void CSXMLParser::markChar(uint16_t ch) {
    uint16_t mark = myPending[0];
    myPendingCount = 0;
    // The tag state is restored first so itemDone() sees the item the mark interrupted: "<br/>"
    // gives DONE_NAME with close type CONSTRUCT_EMPTY_ELEMENT in one token.
    myState = myResume;
    if (ch == '>') {
        uint16_t closeType = markType(mark);
        uint16_t done = itemDone();
        pop();
        finishTag(done, closeType);
        return;
    }
    // Not followed by ">": the mark joins the current item, so "<a/b>" gives the name "a/b".
    itemChar(mark);
    tagChar(ch);
}

void CSXMLParser::itemChar(uint16_t ch) {
    bool space = isSpace(ch);
    switch (myState) {
    case S_TAG_NAME:
        if (space) {
            emit(DONE_NAME);
            myState = S_TAG_SPACE;
        } else {
            emit(partCode(PART_NAME), ch);
        }
        break;
    case S_TAG_SPACE:
        // A "=" with no name before it leads to a value whose attribute name is empty.
        if (ch == '=') {
            myState = S_ATTR_EQUALS;
        } else if (ch == '"' || ch == '\'') {
            /* A quoted string without a name (as in declarations): skipped as a whole. */
            myQuote = ch;
            myState = S_ATTR_QUOTED;
        } else if (!space) {
            emit(partCode(PART_ATTRIBUTE_NAME), ch);
            myState = S_ATTR_NAME;
        }
        break;
    case S_ATTR_NAME:
    case S_ATTR_AFTER_NAME:
        if (ch == '=') {
            myState = S_ATTR_EQUALS;
        } else if (space) {
            myState = S_ATTR_AFTER_NAME;
        } else if (myState == S_ATTR_AFTER_NAME && (ch == '"' || ch == '\'')) {
            emit(DONE_ATTRIBUTE);
            myQuote = ch;
            myState = S_ATTR_QUOTED;
        } else {
            /* After white space a new name begins: the previous attribute had no value. */
            uint16_t done = myState == S_ATTR_AFTER_NAME ? DONE_ATTRIBUTE : DONE_NOTHING;
            // The done code rides in the same token as the new name's first character, so
            // consumers finish the old attribute before collecting it.
            emit(done | partCode(PART_ATTRIBUTE_NAME), ch);
            myState = S_ATTR_NAME;
        }
        break;
    case S_ATTR_EQUALS:
        if (ch == '"' || ch == '\'') {
            myQuote = ch;
            myState = S_ATTR_QUOTED;
        } else if (!space) {
            emit(partCode(PART_ATTRIBUTE_VALUE), ch);
            myState = S_ATTR_UNQUOTED;
        }
        break;
    case S_ATTR_UNQUOTED:
        if (space) {
            emit(DONE_ATTRIBUTE);
            myState = S_TAG_SPACE;
        } else {
            emit(partCode(PART_ATTRIBUTE_VALUE), ch);
        }
        break;
    default:
        break;
    }
}

void CSXMLParser::quotedChar(uint16_t ch) {
    if (ch == myQuote) {
        emit(DONE_ATTRIBUTE);
        myState = S_TAG_SPACE;
    } else {
        emit(partCode(PART_ATTRIBUTE_VALUE), ch);
    }
}

/* Ends the item before it and forms a one-character attribute; "[" in a declaration opens its subset. */
void CSXMLParser::singleItem(uint16_t ch) {
    // "(a|b)" in a declaration gives five valueless attributes: "(", "a", "|", "b" and ")".
    emit(itemDone() | partCode(PART_ATTRIBUTE_NAME), ch);
    emit(DONE_ATTRIBUTE);
    myState = S_TAG_SPACE;
    // Only in a declaration does "[" open a subset; elsewhere it stays a one-character attribute.
    if (ch == '[' && currentType() == CONSTRUCT_DECLARATION) {
        push(CONSTRUCT_BRACKET);
        myState = S_SUBSET;
    }
}

/* A plain ">": declarations and other constructs close at once; elements stay open until their end tag. */
void CSXMLParser::endTag() {
    // itemDone() reads the state before finishTag() changes it. Any other construct ended by a
    // plain ">" gets no close type here; an element stays open until its end tag or "/>".
    uint16_t done = itemDone();
    uint16_t type = pop();
    bool closes = type == CONSTRUCT_DECLARATION || type == CONSTRUCT_OTHER;
    finishTag(done, closes ? type : 0);
}

void CSXMLParser::finishTag(uint16_t done, uint16_t closeType) {
    // With an item pending, the close type is shifted into the same token above the done code;
    // without one, the close type is emitted as the code itself, which consumers read as the done
    // value.
    if (done != DONE_NOTHING)
        emit((uint16_t)(done | closeType << CLOSE_SHIFT));
    else if (closeType != 0)
        emit(closeType);
    // A depth above zero after the pop means the tag was nested in a declaration's subset, so
    // parsing returns there.
    myState = myDepth > 0 ? S_SUBSET : S_CONTENT;
}

void CSXMLParser::endSection(uint16_t done) {
    pop();
    emit(done);
    myState = myDepth > 0 ? S_SUBSET : S_CONTENT;
}

/* What the end of the current tag item completes. */
uint16_t CSXMLParser::itemDone() const {
    switch (myState) {
    case S_TAG_NAME:
        return DONE_NAME;
    case S_ATTR_NAME:
    case S_ATTR_AFTER_NAME:
    case S_ATTR_EQUALS:
    case S_ATTR_UNQUOTED:
        return DONE_ATTRIBUTE;
    default:
        return DONE_NOTHING;
    }
}

/* The close type ch gives when ">" follows it in the current construct, or 0. */
uint16_t CSXMLParser::markType(uint16_t ch) const {
    uint16_t type = currentType();
    if (ch == '/' && type == CONSTRUCT_ELEMENT)
        return CONSTRUCT_EMPTY_ELEMENT;
    if (ch == '?' && type == CONSTRUCT_PROCESSING)
        return CONSTRUCT_PROCESSING;
    if (ch == ']' && type == CONSTRUCT_BRACKET)
        return CONSTRUCT_BRACKET;
    return 0;
}

// ---------------------------------------------------------------- CSXMLProcessor

void CSXMLProcessor::Snippet::add(uint16_t unit, bool lowerCase) {
    if (length + 1 >= sizeof(text))
        return;
    // Comparisons only need ASCII, so every wider character becomes one placeholder byte that
    // cannot match.
    char c = unit > 127 ? DETECTOR_WIDE : (char)(lowerCase ? lowerAscii(unit) : unit);
    text[length++] = c;
    text[length] = 0;
}

bool CSXMLProcessor::Snippet::is(const char *word) const {
    return strcmp(text, word) == 0;
}

void CSXMLProcessor::resetProcessor() {
    resetParser();
    myErrorCode = 0;
    myErrorText[0] = 0;
    myMode = MODE_UTF8;
    myEncoding[0] = 0;
    myTagName.clear();
    myAttributeName.clear();
    myAttributeValue.clear();
    myInDeclaration = false;
    mySequenceCount = 0;
    mySequenceLength = 0;
}

void CSXMLProcessor::setError(int32_t code, const char *text) {
    myErrorCode = code;
    snprintf(myErrorText, sizeof(myErrorText), "%s", text);
}

bool CSXMLProcessor::encodeUTF8(CSXMLString *text, uint32_t value) {
    if (value > UTF8_MAX_VALUE) {
        setError(CS_XML_ERR_CHAR_TOO_LARGE, TOO_LARGE_TEXT);
        return false;
    }
    /* Thresholds of 2 to 6 byte forms and the lead-byte markers that go with them. */
    static constexpr uint32_t LIMITS[] = {0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    static constexpr uint8_t LEADS[] = {0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    // extra counts continuation bytes. 0xE9 is at least 0x80 but below 0x800, so extra is 1; the
    // lead is 0xC0 | (0xE9 >> 6) = 0xC3 and the continuation is 0x80 | 0x29 = 0xA9.
    uint32_t extra = 0;
    while (extra < 5 && value >= LIMITS[extra])
        extra++;
    size_t start = text->length();
    bool ok = text->append(extra == 0 ? (char)value : (char)(LEADS[extra - 1] | (value >> (6 * extra))));
    for (uint32_t i = extra; ok && i > 0; i--)
        ok = text->append((char)(0x80 | ((value >> (6 * (i - 1))) & 0x3F)));
    // A failed growth removes the bytes already added, so no partial character stays.
    if (!ok) {
        text->setLength(start);
        setError(CS_XML_ERR_NO_MEMORY, NO_MEMORY_TEXT);
    }
    return ok;
}

bool CSXMLProcessor::initCharTable() {
    // With ISO-8859-1, bytes 128 to 255 map to the same code points; for every other 8-bit
    // encoding each of them becomes the replacement character.
    bool latin1 = strcasecmp(myEncoding, "ISO-8859-1") == 0;
    for (uint16_t i = 0; i < 128; i++)
        myCharTable[i] = latin1 ? (uint16_t)(128 + i) : REPLACEMENT;
    return latin1;
}

void CSXMLProcessor::processChar(uint16_t unit) {
    if (myMode == MODE_UTF8)
        utf8Char(unit);
    else if (myMode == MODE_8BIT && unit >= 128 && unit <= 255)
        lexChar(myCharTable[unit - 128]);
    else
        lexChar(unit);
}

void CSXMLProcessor::finishInput() {
    // A sequence cut off by the end of input counts as one undecodable character.
    if (mySequenceLength != 0) {
        mySequenceLength = 0;
        lexChar(REPLACEMENT);
    }
}

/* Bytes 128 to 255 form sequences; nothing of a sequence reaches the lexer until it is complete. */
void CSXMLProcessor::utf8Char(uint16_t unit) {
    bool continuation = unit >= 0x80 && unit <= 0xBF;
    if (mySequenceLength != 0) {
        if (continuation) {
            mySequence[mySequenceCount++] = (uint8_t)unit;
            if (mySequenceCount == mySequenceLength)
                endSequence();
            return;
        }
        /* An interrupted sequence; the "?" may complete a declaration and change the mode. */
        mySequenceLength = 0;
        lexChar(REPLACEMENT);
        // Goes through processChar() rather than utf8Char(), so a mode chosen while lexing that
        // "?" applies to this unit.
        processChar(unit);
        return;
    }
    if (unit < 0x80 || unit > 0xFF)
        lexChar(unit);
    else if (continuation || unit >= 0xFE)
        lexChar(REPLACEMENT);
    else
        startSequence(unit);
}

void CSXMLProcessor::startSequence(uint16_t lead) {
    uint32_t length = 2;
    // The length is 2 plus one for each further leading 1 bit: 0xE3 (1110 0011) has bit 0x20 set
    // and 0x10 clear, so its length is 3.
    while (length < UTF8_SEQUENCE_MAX && (lead & (0x80 >> length)) != 0)
        length++;
    mySequence[0] = (uint8_t)lead;
    mySequenceCount = 1;
    mySequenceLength = length;
}

void CSXMLProcessor::endSequence() {
    /* The smallest value each length may carry; anything less is an overlong form. */
    static constexpr uint32_t MINIMUM[] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    uint32_t length = mySequenceLength;
    // For length 3 the lead mask is 0x0F. E3 81 82 gives 0x3, then 0xC1, then 0x3042, which is at
    // least 0x800 and passes; C0 80 gives 0, below 0x80, and becomes "?".
    uint32_t value = mySequence[0] & (0x7F >> length);
    for (uint32_t i = 1; i < length; i++)
        value = value << 6 | (mySequence[i] & 0x3F);
    mySequenceLength = 0;
    // Values above 0xFFFF do not fit a 16-bit unit and also become "?".
    bool valid = value >= MINIMUM[length] && value <= 0xFFFF;
    lexChar(valid ? (uint16_t)value : REPLACEMENT);
}

void CSXMLProcessor::lexChar(uint16_t ch) {
    // Earlier tokens may still wait to be drained, so only those this character added go to the
    // detector; an encoding therefore takes effect from the very next byte.
    uint32_t first = tokenCount();
    parseChar(ch);
    for (uint32_t i = first; i < tokenCount(); i++)
        detect(getToken(i));
}

/* Follows names and values as the driver collects them, to catch the declaration's encoding. */
void CSXMLProcessor::detect(const Token &token) {
    // The done code is handled before the token's character, in the same order as
    // CSXMLBuffer::handleToken(), so a new name starts from a cleared snippet.
    switch (token.done()) {
    case DONE_NAME:
        // Names are collected in lower case with the "?" of a processing instruction kept, so
        // "<?XML" matches too.
        myInDeclaration = myTagName.is("?xml");
        myTagName.clear();
        break;
    case DONE_ATTRIBUTE:
        if (myInDeclaration && myAttributeName.is("encoding"))
            selectMode(myAttributeValue.text);
        myAttributeName.clear();
        myAttributeValue.clear();
        break;
    default:
        if (isCloseType(token.done()))
            myInDeclaration = false;
        break;
    }
    if (token.part() == PART_NAME)
        myTagName.add(token.unit, true);
    else if (token.part() == PART_ATTRIBUTE_NAME)
        myAttributeName.add(token.unit, true);
    else if (token.part() == PART_ATTRIBUTE_VALUE)
        myAttributeValue.add(token.unit, false);
    // A close type carried with an item ends the declaration only after that item's character is
    // counted.
    if (isCloseType(token.closeType()))
        myInDeclaration = false;
}

void CSXMLProcessor::selectMode(const char *encoding) {
    snprintf(myEncoding, sizeof(myEncoding), "%s", encoding);
    // Matched as substrings regardless of case. "UTF-8" gives UTF-8, and "ucs-2" or any name
    // holding "unicode" gives pass-through. Any other name, such as "ISO-8859-2", gives 8-bit mode
    // with every upper-half byte turned into "?".
    if (strcasestr(myEncoding, "utf-8")) {
        myMode = MODE_UTF8;
    } else if (strcasestr(myEncoding, "ucs-2") || strcasestr(myEncoding, "ucs-4") ||
               strcasestr(myEncoding, "unicode")) {
        myMode = MODE_PASS_THROUGH;
    } else {
        myMode = MODE_8BIT;
        initCharTable();
    }
}

// ---------------------------------------------------------------- CSXMLPrint

bool CSXMLPrint::openNode(const char *path, const char *value) {
    // Each callback writes one line and returns true, so parsing never stops here.
    myPrinted.appendf("open %s \"%s\"\n", path, value);
    return true;
}

bool CSXMLPrint::closeNode(const char *path) {
    myPrinted.appendf("close %s\n", path);
    return true;
}

bool CSXMLPrint::addAttribute(const char *path, const char *name, const char *value) {
    myPrinted.appendf("attr %s %s=\"%s\"\n", path, name, value);
    return true;
}

// ---------------------------------------------------------------- CSXMLBuffer

void CSXMLBuffer::setBuffer(const char *data, size_t length) {
    // Only the pointer is kept, so the bytes must stay valid through parse(); null data counts as
    // empty.
    myData = reinterpret_cast<const unsigned char *>(data);
    myLength = data ? length : 0;
    myPosition = 0;
}

bool CSXMLBuffer::getChar(int32_t *ch) {
    *ch = myPosition < myLength ? myData[myPosition++] : -1;
    return true;
}

bool CSXMLBuffer::parse() {
    enter_();
    // Document state is cleared on every way out, exceptions included, so the next parse starts
    // empty.
    struct Cleanup {
        CSXMLBuffer *parser;
        ~Cleanup() { parser->clearDocument(); }
    } cleanup{this};
    resetProcessor();
    clearDocument();
    try {
        for (;;) {
            int32_t ch;
            if (!getChar(&ch))
                return false;
            // A trailing unfinished sequence is flushed first. Text after the last markup and
            // elements still open at the end get no callbacks, since nothing emits their done
            // codes.
            if (ch < 0) {
                finishInput();
                return drainTokens();
            }
            // Tokens are drained after every byte, so the token list only holds what one input
            // byte produced.
            processChar((uint16_t)ch);
            if (!drainTokens())
                return false;
        }
    } catch (const std::bad_alloc &) {
        /* The element index could not grow: reported like any failed growth. */
        setError(CS_XML_ERR_NO_MEMORY, NO_MEMORY_TEXT);
        return false;
    }
}

void CSXMLBuffer::clearDocument() {
    myPath.clear();
    myName.clear();
    myValue.clear();
    myComponents.clear();
    myComponents.shrink_to_fit();
    myOpenNames.clear();
    clearTokens();
}

bool CSXMLBuffer::drainTokens() {
    bool ok = true;
    // Stops at the first failing callback, yet every token is cleared so none is handled twice.
    for (uint32_t i = 0; ok && i < tokenCount(); i++)
        ok = handleToken(getToken(i));
    clearTokens();
    return ok;
}

/* Completes an item, then collects the character, then closes a construct the character ended. */
bool CSXMLBuffer::handleToken(const Token &token) {
    if (token.done() != DONE_NOTHING && !handleDone(token.done()))
        return false;
    if (token.part() != PART_NOWHERE && !collect(token.part(), token.unit))
        return false;
    if (isCloseType(token.closeType()))
        return closeLast();
    return true;
}

bool CSXMLBuffer::handleDone(uint16_t done) {
    bool ok = true;
    switch (done) {
    case DONE_NAME:
        // Names arrive in lower case: "</A>" comes as "/a" and closes the open "a"; any other
        // name, "?xml" and "!doctype" included, opens a path component.
        ok = myName.getCString()[0] == '/' ? closeByName(myName.getCString() + 1) : openElement();
        break;
    case DONE_ATTRIBUTE: {
        const char *name = myName.getCString();
        // Nameless quoted strings and the subset brackets are dropped; "(" and other single items
        // still reach addAttribute() with an empty value.
        if (name[0] && strcmp(name, "[") != 0 && strcmp(name, "]") != 0)
            ok = addAttribute(myPath.getCString(), name, myValue.getCString());
        break;
    }
    case DONE_TEXT:
        ok = myValue.length() == 0 || leaf("");
        break;
    case DONE_CDATA:
        ok = leaf("![CDATA[");
        break;
    case DONE_COMMENT:
        ok = leaf("!--");
        break;
    default:
        // A close type sent as the code itself (see finishTag()) closes the innermost element.
        ok = !isCloseType(done) || closeLast();
        break;
    }
    myName.setLength(0);
    myValue.setLength(0);
    return ok;
}

bool CSXMLBuffer::collect(uint16_t part, uint16_t unit) {
    if (part == PART_NAME || part == PART_ATTRIBUTE_NAME)
        return encodeUTF8(&myName, lowerAscii(unit));
    return encodeUTF8(&myValue, unit);
}

bool CSXMLBuffer::grown(bool ok) {
    if (!ok)
        setError(CS_XML_ERR_NO_MEMORY, NO_MEMORY_TEXT);
    return ok;
}

bool CSXMLBuffer::openElement() {
    size_t start = myPath.length();
    // start is the path length before "/name": 4 when "/doc" opens "item" to give "/doc/item"; it
    // is kept so closing can cut back to it.
    if (!grown(myPath.append('/') && myPath.append(myName.getCString())))
        return false;
    myComponents.push_back(start);
    // Counts open elements per name, so closeByName() can tell at once whether an end tag matches
    // anything.
    myOpenNames[myName.getCString()]++;
    return openNode(myPath.getCString(), myValue.getCString());
}

bool CSXMLBuffer::closeLast() {
    if (myComponents.empty())
        return true;
    // The callback sees the full path before the component is cut off; with nothing open, a close
    // is ignored.
    if (!closeNode(myPath.getCString()))
        return false;
    size_t start = myComponents.back();
    myComponents.pop_back();
    // The component name starts just past its "/"; a count that reaches zero is erased, so a name
    // present in the map has at least one element open.
    auto open = myOpenNames.find(myPath.getCString() + start + 1);
    if (open != myOpenNames.end() && --open->second == 0)
        myOpenNames.erase(open);
    myPath.setLength(start);
    return true;
}

/* An end tag closes its element and every element opened inside it, innermost first. */
bool CSXMLBuffer::closeByName(const char *name) {
    if (myOpenNames.find(name) == myOpenNames.end())
        return true;
    for (;;) {
        // With /a/b/c open, "</b>" closes /a/b/c and then /a/b, leaving /a; the loop ends because
        // the name is known to be open.
        bool last = strcmp(myPath.getCString() + myComponents.back() + 1, name) == 0;
        if (!closeLast())
            return false;
        if (last)
            return true;
    }
}

/* Text, CDATA and comments: one node below the current path, opened and closed at once. */
bool CSXMLBuffer::leaf(const char *suffix) {
    size_t start = myPath.length();
    // Text under /a is reported as openNode("/a/", text) and closeNode("/a/"); CDATA and comments
    // use "/a/![CDATA[" and "/a/!--".
    if (!grown(myPath.append('/') && myPath.append(suffix)))
        return false;
    bool ok = openNode(myPath.getCString(), myValue.getCString()) && closeNode(myPath.getCString());
    myPath.setLength(start);
    return ok;
}
