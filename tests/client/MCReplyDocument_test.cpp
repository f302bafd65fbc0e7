#include "MCReplyDocument.h"
#include "TestContext.h"

#include <gtest/gtest.h>

#include <string>

namespace {

void parse(MCReplyDocument *document, const std::string &body) {
    document->parse(body.data(), (uint32_t)body.size());
}

const char XML_HEAD[] = "<?xml version='1.0' encoding='UTF-8' ?>";

TEST(MCReplyDocument, ErrorDocumentWithTheUploadTimeOut) {
    MCReplyDocument document;
    parse(&document,
          std::string(XML_HEAD) +
              "<brimvault><httpstatus>100 Continue</httpstatus><status>0</status><exception><errorcode>-6"
              "</errorcode><message>MD5 check timeout</message></exception><md5offset>65536</md5offset>"
              "<filelength>209715200</filelength></brimvault>");
    EXPECT_TRUE(document.hasErrorCode());
    EXPECT_EQ(document.getErrorCode(), -6);
    EXPECT_STREQ(document.getMessage(), "MD5 check timeout");
    EXPECT_TRUE(document.hasMD5Offset());
    EXPECT_EQ(document.getMD5Offset(), 65536u);
    EXPECT_EQ(document.getFileLength(), 209715200u);
    EXPECT_FALSE(document.hasRestoreData());
}

TEST(MCReplyDocument, ErrorDocumentWithRestoreData) {
    MCReplyDocument document;
    parse(&document,
          std::string(XML_HEAD) +
              "<brimvault><httpstatus>503 Service Unavailable</httpstatus><status>516</status><exception>"
              "<errorcode>-25018</errorcode><message>Space 3 disabled, client side recovery required"
              "</message></exception><restoreid>18446744073709551615</restoreid><lastlog>3</lastlog>"
              "<logoffset>4096</logoffset></brimvault>");
    EXPECT_EQ(document.getErrorCode(), -25018);
    EXPECT_EQ(document.getFlags(), 516u);
    ASSERT_TRUE(document.hasRestoreData());
    EXPECT_EQ(document.getRestoreID(), UINT64_MAX);
    EXPECT_EQ(document.getLastLog(), 3u);
    EXPECT_EQ(document.getLogOffset(), 4096u);
}

TEST(MCReplyDocument, StatusDocumentAndHTMLPageCarryAMessageButNoErrorCode) {
    MCReplyDocument document;
    parse(&document, std::string(XML_HEAD) +
                         "<brimvault><httpstatus>200 OK</httpstatus><intresult>0</intresult>"
                         "<message>Ping OK</message></brimvault>");
    EXPECT_FALSE(document.hasErrorCode());
    EXPECT_STREQ(document.getMessage(), "Ping OK");

    parse(&document,
          "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head><title>404 Not Found</title>"
          "</head><body><h1>Not Found</h1><p>File not found: 3/a & b.txt</p></body></html>");
    EXPECT_FALSE(document.hasErrorCode());
    EXPECT_STREQ(document.getMessage(), "File not found: 3/a & b.txt");
}

TEST(MCReplyDocument, ANewParseForgetsThePreviousReply) {
    MCReplyDocument document;
    parse(&document, std::string(XML_HEAD) +
                         "<brimvault><exception><errorcode>-2</errorcode><message>m</message>"
                         "</exception><md5offset>5</md5offset></brimvault>");
    ASSERT_TRUE(document.hasErrorCode());
    parse(&document, "not a document at all");
    EXPECT_FALSE(document.hasErrorCode());
    EXPECT_FALSE(document.hasMD5Offset());
    EXPECT_STREQ(document.getMessage(), "");
}

TEST(MCReplyDocument, SpaceURLAndSpaceList) {
    MCReplyDocument document;
    parse(&document,
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><brimvault><spaceurl>bvp://4:0011223344556677@h:1/"
          "repo1/</spaceurl></brimvault>");
    EXPECT_STREQ(document.getSpaceURL(), "bvp://4:0011223344556677@h:1/repo1/");

    parse(&document,
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><brimvault><host><interval>30</interval></host>"
          "<spacelist><space><sid>3</sid><sstat>0</sstat><straf>-1</straf><sdisc>-1</sdisc><did>1</did>"
          "<dtrafl>-1</dtrafl><dtrafu>-1</dtrafu><ddiscl>1073741824</ddiscl><ddiscu>512</ddiscu></space>"
          "<space><sid>7</sid><sstat>4</sstat><ddiscl>-1</ddiscl><ddiscu>0</ddiscu></space></spacelist>"
          "</brimvault>");
    EXPECT_EQ(document.getPollInterval(), 30u);
    ASSERT_EQ(document.getSpaces().size(), 2u);
    EXPECT_EQ(document.getSpaces()[0].spaceID, 3u);
    EXPECT_EQ(document.getSpaces()[0].repositoryLimit, 1073741824);
    EXPECT_EQ(document.getSpaces()[0].repositoryUsed, 512u);
    EXPECT_EQ(document.getSpaces()[1].spaceID, 7u);
    EXPECT_EQ(document.getSpaces()[1].flags, 4u);
    EXPECT_EQ(document.getSpaces()[1].repositoryLimit, -1);
    EXPECT_STREQ(document.getSpaceURL(), "");
}

TEST(MCReplyDocument, OverlongMessagesAreCut) {
    MCReplyDocument document;
    std::string message(5000, 'm');
    parse(&document, "<brimvault><exception><errorcode>-25014</errorcode><message>" + message +
                         "</message></exception></brimvault>");
    EXPECT_EQ(strlen(document.getMessage()), MCReplyDocument::TEXT_MAX);
}

} // namespace
