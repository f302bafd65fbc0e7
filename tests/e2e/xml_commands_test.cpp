/*
 * XML commands against the running server: "newspace" only encrypted, with an
 * encrypted reply whose space URL carries a usable key; "ping" in the clear and
 * encrypted; "GetSpaceStatistik" with its fixed fields and the repository's
 * limit and use; and the errors of unknown, missing and differently written
 * commands.
 */
#include "TestContext.h"
#include "e2e/HttpClient.h"
#include "e2e/MerqServer.h"
#include "e2e/ServingHelpers.h"
#include "e2e/SpaceSession.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <regex>
#include <set>

using serving::element;
using ::testing::HasSubstr;

namespace {

// Prefix of each command sent and of each reply compared byte for byte.
const std::string DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

/* A command document; `space` is the content of its space element (none when empty). */
std::string command(const std::string &name, const std::string &space = "") {
    // command("ping") gives the declaration followed by
    // <brimvault><command>ping</command></brimvault>.
    std::string document = DECLARATION + "<brimvault><command>" + name + "</command>";
    if (!space.empty())
        document += "<space>" + space + "</space>";
    return document + "</brimvault>";
}

std::string post(const std::string &body) {
    // Content-Length is the exact body size in bytes, which also holds for the binary bodies that
    // encryptWithServerKey returns.
    return "POST /repo1/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

/* The repository size the tests configure (bytes). */
const std::string REPOSITORY_SIZE = "2000000000";

/* One space element of a space list in the repository using `used` bytes. */
std::string spaceEntry(uint32_t id, uint32_t flags, uint64_t used) {
    // Fields set to -1, did 1, and ddiscl taken from REPOSITORY_SIZE are the same in every entry;
    // ddiscu is the repository's use, so each space shows the same figure. The tests pass flags 0
    // for a present space and 4 for one that is missing or marked deleted.
    return "<space><sid>" + std::to_string(id) + "</sid><sstat>" + std::to_string(flags) +
           "</sstat><straf>-1</straf><sdisc>-1</sdisc><did>1</did><dtrafl>-1</dtrafl><dtrafu>-1</dtrafu>"
           "<ddiscl>" +
           REPOSITORY_SIZE + "</ddiscl><ddiscu>" + std::to_string(used) + "</ddiscu></space>";
}

std::string spaceList(const std::string &entries) {
    // The interval is always 30; empty entries give an empty spacelist element.
    return DECLARATION + "<brimvault><host><interval>30</interval></host><spacelist>" + entries +
           "</spacelist></brimvault>";
}

class XMLCommandsTest : public MerqServer {
protected:
    void startWithSpaces(int count) {
        // The host name comes back in the space URL, the titles go into space-db, and the size
        // comes back as ddiscl.
        addConfigLine("server-host = files.test");
        addConfigLine("store-space-titles = yes");
        addConfigLine("repository-size = " + REPOSITORY_SIZE);
        writeConfig();
        mySpaces = createTestSpaces(configPath(), count);
        ASSERT_TRUE(start());
    }
    HttpReply exchange(const std::string &body) {
        // A new connection for each call; failures are recorded, and whatever reply was read is
        // returned.
        HttpClient client(port());
        EXPECT_TRUE(client.connect());
        HttpReply reply;
        EXPECT_TRUE(client.request(post(body), &reply)) << client.error();
        return reply;
    }
    /* The encrypted command and its decrypted reply. */
    HttpReply sealedExchange(const std::string &body) {
        HttpReply reply = exchange(encryptWithServerKey(body));
        reply.body = decryptWithServerKey(reply.body);
        return reply;
    }

    std::vector<TestSpace> mySpaces;
};

/* ---- newspace ---- */

TEST_F(XMLCommandsTest, NewspaceInTheClearIsRefused) {
    startWithSpaces(1);
    // The space database must be byte for byte unchanged after the refusal.
    std::string before = readFile(dataDir() + "/space-db");
    HttpReply reply = exchange(command("newspace", "<title>Photos</title>"));
    serving::expectErrorReply(reply, 400, -25014, "POST data is not encrypted");
    EXPECT_EQ(readFile(dataDir() + "/space-db"), before);
}

TEST_F(XMLCommandsTest, EncryptedNewspaceGivesConsecutiveSpacesWithWorkingKeys) {
    startWithSpaces(2);
    // The key must be 16 upper-case hex digits, and host, port and path must match exactly.
    const std::regex url("<\\?xml version=\"1.0\" encoding=\"UTF-8\"\\?><brimvault><spaceurl>bvp://([0-9]+):"
                         "([0-9A-F]{16})@files\\.test:" +
                         std::to_string(port()) + "/repo1/</spaceurl></brimvault>");
    std::vector<TestSpace> created;
    std::set<std::string> keys;
    for (const char *title : {"<title>Photos</title>", ""}) {
        std::string body = command("newspace", title);
        HttpReply reply = exchange(encryptWithServerKey(body));
        EXPECT_EQ(reply.status, 200);
        // The raw reply must not show the URL in the clear.
        EXPECT_EQ(reply.body.find("bvp://"), std::string::npos) << "the reply is in the clear";
        std::string plain = decryptWithServerKey(reply.body);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(plain, match, url)) << plain;
        TestSpace space;
        space.id = (uint32_t)std::stoul(match[1]);
        // Sixteen hex digits become the space's 8-byte key.
        cs_hex_to_bin(space.key, sizeof(space.key), match[2].str().c_str(), 16);
        keys.insert(match[2]);
        created.push_back(space);
    }
    // Two spaces exist already, so the new ones get ids 3 and 4.
    EXPECT_EQ(created[0].id, 3u);
    EXPECT_EQ(created[1].id, 4u);
    EXPECT_EQ(keys.size(), 2u);

    std::string db = readFile(dataDir() + "/space-db");
    EXPECT_THAT(db, HasSubstr("3\tPhotos\t"));
    // A missing title is stored as an empty field.
    EXPECT_THAT(db, HasSubstr("4\t\t"));
    for (const TestSpace &space : created) {
        SpaceSession session(port(), space);
        // The returned key must work: each new space accepts a login and two uploads.
        ASSERT_TRUE(session.login());
        EXPECT_EQ(session.put("first.txt", "hello").status, 201);
        EXPECT_EQ(session.put("second.txt", "again").status, 201);
    }
}

/* ---- ping ---- */

TEST_F(XMLCommandsTest, PingInTheClearAndEncrypted) {
    startWithSpaces(0);
    HttpReply clear = exchange(command("ping"));
    EXPECT_EQ(clear.status, 200);
    EXPECT_EQ(clear.body, serving::pingDocument());

    HttpReply sealed = exchange(encryptWithServerKey(command("ping")));
    EXPECT_EQ(sealed.status, 200);
    // The encrypted reply must differ from the clear one yet decrypt to it.
    EXPECT_NE(sealed.body, serving::pingDocument());
    EXPECT_EQ(decryptWithServerKey(sealed.body), serving::pingDocument());
}

TEST_F(XMLCommandsTest, CurlCanPing) {
    startWithSpaces(0);
    std::string bodyPath = dir() + "/ping.xml";
    writeFile(bodyPath, command("ping"));
    std::string cmd = "curl -s --max-time 10 --data-binary @" + bodyPath +
                      " http://127.0.0.1:" + std::to_string(port()) + "/repo1/";
    FILE *pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
        out.append(buffer, n);
    // Zero means curl ran and exited normally.
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(out, serving::pingDocument());
}

/* ---- GetSpaceStatistik ---- */

TEST_F(XMLCommandsTest, SpaceStatisticsReportListedSpacesAndMissingOnesAsDeleted) {
    startWithSpaces(3);
    // Entries are reported in list order: 3 exists (flags 0), 0 and "abc" are left out, and 7,
    // which does not exist, is reported with flags 4.
    HttpReply reply = exchange(command("GetSpaceStatistik", "<list>3,0,abc,7</list>"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, spaceList(spaceEntry(3, 0, 0) + spaceEntry(7, 4, 0)));

    HttpReply sealed = sealedExchange(command("GetSpaceStatistik", "<list>1</list>"));
    EXPECT_EQ(sealed.body, spaceList(spaceEntry(1, 0, 0)));
}

TEST_F(XMLCommandsTest, AnEmptyOrMissingListGivesAnEmptySpaceList) {
    startWithSpaces(1);
    // An empty list, a space element without a list, and no space element at all each give an
    // empty space list.
    for (const char *space : {"<list></list>", "<title>x</title>", ""}) {
        SCOPED_TRACE(space);
        HttpReply reply = exchange(command("GetSpaceStatistik", space));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, spaceList(""));
    }
}

TEST_F(XMLCommandsTest, DiskUseFollowsUploadsAndDeletedSpacesAreFlagged) {
    startWithSpaces(2);
    SpaceSession first(port(), mySpaces[0], true);
    ASSERT_EQ(first.put("a.bin", std::string(1000, 'a')).status, 201);
    HttpReply reply = exchange(command("GetSpaceStatistik", "<list>1,2</list>"));
    // Space 2 holds nothing, but ddiscu is repository-wide, so both entries show 1000.
    EXPECT_EQ(reply.body, spaceList(spaceEntry(1, 0, 1000) + spaceEntry(2, 0, 1000)));

    // Replacing the 1000 bytes with 400 lowers the repository's use to 400.
    ASSERT_EQ(first.put("a.bin", std::string(400, 'a')).status, 201);
    SpaceSession second(port(), mySpaces[1], true);
    ASSERT_EQ(second.post("", "DELETE").status, 200);
    reply = exchange(command("GetSpaceStatistik", "<list>1,2</list>"));
    /* Space 2 is flagged deleted while marked, and reported missing once it is removed. */
    EXPECT_EQ(element(reply.body, "ddiscu"), "400") << reply.body;
    EXPECT_THAT(reply.body, HasSubstr("<sid>2</sid><sstat>4</sstat>"));
}

/* ---- Errors ---- */

TEST_F(XMLCommandsTest, UnknownAndMissingCommandsAreBadRequests) {
    startWithSpaces(0);
    struct Case {
        std::string body;
        std::string message;
    };
    // Command names match exactly: other case, surrounding spaces, an empty name, a missing
    // command element and a wrong root element are all refused.
    const Case cases[] = {
        {command("NewSpace"), "Unknown XML command: NewSpace"},
        {command(" ping "), "Unknown XML command:  ping "},
        {command("getspacestatistik"), "Unknown XML command: getspacestatistik"},
        {command(""), "No XML command specified"},
        {DECLARATION + "<brimvault><space><list>1</list></space></brimvault>", "No XML command specified"},
        {DECLARATION + "<other><command>ping</command></other>", "No XML command specified"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        serving::expectErrorReply(exchange(c.body), 400, -25014, c.message);
    }
    /* Element names match in any case. */
    HttpReply upper = exchange(DECLARATION + "<BRIMVAULT><COMMAND>ping</COMMAND></BRIMVAULT>");
    EXPECT_EQ(upper.body, serving::pingDocument());
}

} // namespace
