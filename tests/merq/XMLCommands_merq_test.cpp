#include "CSException.h"
#include "CSString.h"
#include "Space_merq.h"
#include "TempRepository.h"
#include "TestContext.h"
#include "XMLCommands_merq.h"
#include "config_merq.h"

#include <gtest/gtest.h>

#include <string>

namespace {

/* Parses `document` with a fresh request; false when the parse failed. */
bool parse(MERQRequest *request, const std::string &document) {
    request->setBuffer(document.data(), document.size());
    return request->parse();
}

std::string listOf(const MERQRequest &request) {
    return request.list ? request.list->getCString() : "<none>";
}

TEST(MERQRequestTest, KeepsTheKnownElementTexts) {
    MERQRequest request;
    ASSERT_TRUE(parse(&request,
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<BrimVault><Command>newspace</Command><space><title>My &amp; files</title>"
                      "<version>2.1</version><list>1,2</list><other>x</other></space></BrimVault>"));
    /* Element names match in any case; texts keep theirs, entities arrive as written. */
    EXPECT_STREQ(request.command, "newspace");
    EXPECT_STREQ(request.title, "My &amp; files");
    EXPECT_STREQ(request.version, "2.1");
    EXPECT_EQ(listOf(request), "1,2");
}

TEST(MERQRequestTest, ALaterOccurrenceReplacesAnEarlierOneAndNothingElseIsKept) {
    MERQRequest request;
    ASSERT_TRUE(parse(&request,
                      "<brimvault><command>ping</command><command> ping </command>"
                      "<space><list>1</list><list>7,8</list></space>"
                      "<title>not in a space</title><space><command>x</command></space></brimvault>"));
    EXPECT_STREQ(request.command, " ping ");
    EXPECT_EQ(listOf(request), "7,8");
    EXPECT_STREQ(request.title, "");
}

TEST(MERQRequestTest, FieldsAreCutToTheirSizesAtCharacterBoundaries) {
    MERQRequest request;
    std::string title = std::string(98, 'a') + "\xC3\xA9" + "b"; /* a two-byte character across the limit */
    std::string list(5000, '1');
    ASSERT_TRUE(parse(&request, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><brimvault><command>" +
                                    std::string(30, 'c') + "</command><space><title>" + title +
                                    "</title><version>" + std::string(25, 'v') + "</version><list>" + list +
                                    "</list></space></brimvault>"));
    EXPECT_EQ(std::string(request.command), std::string(19, 'c'));
    EXPECT_EQ(std::string(request.title), std::string(98, 'a'));
    EXPECT_EQ(std::string(request.version), std::string(19, 'v'));
    EXPECT_EQ(listOf(request), list);
}

/* A repository with spaces 3 and 5 and a known disk usage. */
class SpaceListTest : public TempRepository {
protected:
    void SetUp() override {
        TempRepository::SetUp();
        if (HasFatalFailure())
            return;
        setParameter("poll-interval", "45");
        setParameter("repository-size", "2000000000");
        char key[BVSpace::KEY_TEXT_SIZE];
        for (int i = 0; i < 5; i++)
            SpaceDatabase::createSpace("s", key);
        for (uint32_t id : {1u, 2u, 4u})
            SpaceDatabase::deleteSpace(id);
        SpaceDatabase::setSpaceDeleted(5);
        SystemParameters::updateDiskUsage(0, 1234);
    }

    std::string spaceList(const char *list) {
        MERQRequest request;
        if (list)
            request.list = CSString::newString(list);
        CSStaticStringBuffer document;
        request.writeSpaceList(&document);
        return std::string(document.data(), document.length());
    }

    static std::string entry(uint32_t id, uint32_t flags, const std::string &limit = "2000000000") {
        return "<space><sid>" + std::to_string(id) + "</sid><sstat>" + std::to_string(flags) +
               "</sstat><straf>-1</straf><sdisc>-1</sdisc><did>1</did><dtrafl>-1</dtrafl><dtrafu>-1</dtrafu>"
               "<ddiscl>" +
               limit + "</ddiscl><ddiscu>1234</ddiscu></space>";
    }

    static std::string document(const std::string &entries) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><brimvault><host><interval>45</interval></host>"
               "<spacelist>" +
               entries + "</spacelist></brimvault>";
    }
};

TEST_F(SpaceListTest, ReportsEveryNonZeroTokenAndMissingSpacesAsDeleted) {
    struct Case {
        const char *list;
        std::string entries;
    };
    const Case cases[] = {
        {"3,0,abc,7", entry(3, 0) + entry(7, 4)},
        {"5", entry(5, 4)},
        {"3,,3,", entry(3, 0) + entry(3, 0)},
        {" 3,+3,3x", entry(3, 0) + entry(3, 0) + entry(3, 0)},
        {"-1", entry(4294967295u, 4)},
        {"99999999999", entry(2147483647u, 4)},
        {"", ""},
        {",,,", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(spaceList(c.list), document(c.entries));
    }
}

TEST_F(SpaceListTest, ARequestWithoutAListGivesAnEmptySpaceList) {
    EXPECT_EQ(spaceList(nullptr), document(""));
}

TEST_F(SpaceListTest, ALongTokenIsReadInPiecesOfThirtyNineCharacters) {
    /* 38 zeros and a 3 fill the first piece; the rest, 5, is the next token. */
    std::string list = std::string(38, '0') + "35,3";
    EXPECT_EQ(spaceList(list.c_str()), document(entry(3, 0) + entry(5, 4) + entry(3, 0)));
}

TEST_F(SpaceListTest, AListOfTooManySpacesIsRefused) {
    std::string list;
    for (uint32_t i = 0; i < SPACE_LIST_ENTRIES_MAX; i++)
        list += "0,3,";
    EXPECT_EQ(spaceList(list.c_str()).size(),
              document("").size() + SPACE_LIST_ENTRIES_MAX * entry(3, 0).size());

    int32_t code = 0;
    std::string message;
    try_(f) {
        spaceList((list + "3").c_str());
    }
    catch_(f) {
        code = CSException::current().getErrorCode();
        message = CSException::current().getMessage();
    }
    EXPECT_EQ(code, -25014);
    EXPECT_EQ(message, "Space list too long: more than 10000 spaces");
}

TEST_F(SpaceListTest, AnUnlimitedRepositoryReportsMinusOne) {
    /* The configuration refuses a size of 0; it is the state before one is read. */
    SystemParameters::setDefaults();
    setParameter("poll-interval", "45");
    SystemParameters::updateDiskUsage(0, 1234);
    ASSERT_EQ(SystemParameters::getRepositorySize(), 0u);
    EXPECT_EQ(spaceList("3"), document(entry(3, 0, "-1")));
}

TEST_F(SpaceListTest, TheSpaceURLNamesTheServerAndTheRepository) {
    setParameter("server-host", "files.example");
    setParameter("server-port", "4000");
    setParameter("repository-name", "vault");
    CSStaticStringBuffer document;
    MERQRequest::writeSpaceURL(&document, 12, "0123456789ABCDEF");
    EXPECT_EQ(std::string(document.data(), document.length()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><brimvault><spaceurl>"
              "bvp://12:0123456789ABCDEF@files.example:4000/vault/</spaceurl></brimvault>");
}

} // namespace
