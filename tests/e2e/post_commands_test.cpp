/*
 * POST commands against the running server: LOGIN in the clear and encrypted
 * with the server key (with an encrypted reply), the codec's errors for bodies
 * that match no keyword, REMOVE, RENAME and DELETE with their "Already ..."
 * forms, and REMOVE waiting for an upload of the same file.
 */
#include "TestContext.h"
#include "e2e/HttpClient.h"
#include "e2e/MerqServer.h"
#include "e2e/ServingHelpers.h"
#include "e2e/SpaceSession.h"

#include <gmock/gmock.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using serving::element;
using ::testing::HasSubstr;

namespace {

// Uses lstat, so any directory entry counts, whether file, directory or dangling link; the tests
// use it to prove both removal and absence.
bool pathExists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

/* A POST of `body` to `uri` without session headers. */
std::string plainPost(const std::string &uri, const std::string &body) {
    // Content-Length comes from body.size(), so "LOGIN" gives "Content-Length: 5"; without session
    // headers the server sees an unauthenticated request.
    return "POST " + uri + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Matching the message inside its paragraph tags keeps "Removed OK" from matching a page that says
// "Already removed".
void expectHTMLReply(const HttpReply &reply, const std::string &message) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_THAT(reply.body, HasSubstr("<title>200 OK</title>"));
    EXPECT_THAT(reply.body, HasSubstr("<p>" + message + "</p>"));
}

// Every test must call startWithSpaces before the other helpers, because they index mySpaces and
// the `space` argument must be below the count given there.
class PostCommandsTest : public MerqServer {
protected:
    // The spaces are created against the written config before start, so the server finds them
    // when it starts.
    void startWithSpaces(int count = 1) {
        writeConfig();
        mySpaces = createTestSpaces(configPath(), count);
        ASSERT_TRUE(start());
    }
    // The space directory is named by the numeric id under the data directory, e.g. id 17 gives
    // dataDir()/17; it first exists once a file is put into it.
    std::string spaceDir(size_t space = 0) const {
        return dataDir() + "/" + std::to_string(mySpaces[space].id);
    }
    std::string spaceFile(const std::string &name, size_t space = 0) const {
        return spaceDir(space) + "/" + name;
    }
    // With an empty file the URL ends in "/repo1/<id>/", naming the space itself, as LOGIN and
    // DELETE need.
    std::string spaceURL(const std::string &file, size_t space = 0) const {
        return "/repo1/" + std::to_string(mySpaces[space].id) + "/" + file;
    }
    SpaceSession newSession(size_t space = 0) { return SpaceSession(port(), mySpaces[space], true); }
    // Opens a fresh connection for each request; EXPECT rather than ASSERT lets a failed exchange
    // still return a reply for the caller's checks to report.
    HttpReply exchange(const std::string &request) {
        HttpClient client(port());
        EXPECT_TRUE(client.connect());
        HttpReply reply;
        EXPECT_TRUE(client.request(request, &reply)) << client.error();
        return reply;
    }

    // Empty until startWithSpaces fills it.
    std::vector<TestSpace> mySpaces;
};

/* ---- Dispatch and the server-key codec ---- */

TEST_F(PostCommandsTest, LoginInTheClear) {
    startWithSpaces();
    HttpReply reply = exchange(plainPost(spaceURL(""), "LOGIN"));
    expectHTMLReply(reply, "Login OK");
    EXPECT_EQ(reply.header("P1Version"), "1.0.044");
    // The 16-character next code is the challenge that keyCodeAnswer turns into the P1KeyCode of
    // the following request.
    EXPECT_EQ(reply.header("P1NextCode").size(), 16u);
    EXPECT_EQ(reply.header("Connection"), "close");
}

TEST_F(PostCommandsTest, EncryptedLoginGetsAnEncryptedReply) {
    startWithSpaces();
    std::string sealed = encryptWithServerKey("LOGIN");
    HttpReply reply = exchange(plainPost(spaceURL(""), sealed));
    EXPECT_EQ(reply.status, 200);
    std::string code = reply.header("P1NextCode");
    ASSERT_EQ(code.size(), 16u);
    // Checking that the body is not in the clear first keeps a plain reply from passing the
    // HasSubstr check after decryption.
    EXPECT_EQ(reply.body.find("Login OK"), std::string::npos) << "the reply is in the clear";
    std::string plain = decryptWithServerKey(reply.body);
    EXPECT_THAT(plain, HasSubstr("<p>Login OK</p>"));

    /* The session works like one opened in the clear. */
    SpaceSession session(port(), mySpaces[0]);
    // A hand-built PUT with the session from the encrypted login and the answer to its next code;
    // status 201 shows the session is usable.
    std::string put = "PUT " + spaceURL("after-login.txt") +
                      " HTTP/1.1\r\nContent-Length: 2\r\nP1Session: " + reply.header("P1Session") +
                      "\r\nP1KeyCode: " + keyCodeAnswer(code, mySpaces[0].key) + "\r\n\r\nok";
    EXPECT_EQ(exchange(put).status, 201);
}

TEST_F(PostCommandsTest, EncryptedCommandFromASessionIsAnsweredEncrypted) {
    startWithSpaces();
    SpaceSession session = newSession();
    ASSERT_EQ(session.put("gone.txt", "bytes").status, 201);
    // Only the command body is encrypted; the session headers come from SpaceSession as for a
    // plain command.
    HttpReply reply = session.post("gone.txt", encryptWithServerKey("REMOVE"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(decryptWithServerKey(reply.body), HasSubstr("<p>Removed OK</p>"));
    EXPECT_FALSE(pathExists(spaceFile("gone.txt")));
}

// `name` becomes the test-name suffix via the generator below, so it must be a unique identifier.
struct UndecodableCase {
    const char *name;
    std::string body;
    int errorCode;
    std::string message;
};

class UndecodableBodyTest : public PostCommandsTest, public ::testing::WithParamInterface<UndecodableCase> {};

// The first body is 5 bytes, below the minimum stated in its message; the second is 42 bytes (2 +
// 40), so it passes that length check and fails a later one.
const UndecodableCase UNDECODABLE_CASES[] = {
    {"LowerCaseLogin", "login", -25102, "AES decode error- minimum encrypted message length is 18 bytes"},
    {"LongerGarbage", std::string("\x01\x00", 2) + std::string(40, 'z'), -25104,
     "AES decode error- curruption detected"},
};

// The body matches no keyword, so the server tries to decrypt it; the codec's failure still comes
// back with status 200 and an errorcode element.
TEST_P(UndecodableBodyTest, FailsInDecryptionWithTheCodecsError) {
    const UndecodableCase &c = GetParam();
    startWithSpaces();
    HttpReply reply = exchange(plainPost(spaceURL(""), c.body));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(element(reply.body, "errorcode"), std::to_string(c.errorCode)) << reply.body;
    EXPECT_EQ(element(reply.body, "message"), c.message);
}

INSTANTIATE_TEST_SUITE_P(Codec, UndecodableBodyTest, ::testing::ValuesIn(UNDECODABLE_CASES),
                         [](const ::testing::TestParamInfo<UndecodableCase> &info) {
                             return info.param.name;
                         });

// Undecryptable-looking text is avoided here: each body is encrypted, decrypts fine, and is
// refused for having no keyword.
TEST_F(PostCommandsTest, DecryptedBodyWithoutKeywordShowsItsPreview) {
    startWithSpaces();
    // A 49-character body is shown whole, while a 52-character one (46 + 6) is cut to its first 46
    // characters followed by "...".
    const struct {
        std::string plain;
        std::string preview;
    } cases[] = {
        {"hello", "hello"},
        {std::string(49, 'a'), std::string(49, 'a')},
        {std::string(46, 'b') + "cdefgh", std::string(46, 'b') + "..."},
    };
    for (const auto &c : cases) {
        HttpReply reply = exchange(plainPost(spaceURL(""), encryptWithServerKey(c.plain)));
        // Unlike the codec errors above, a decrypted body with no keyword gets status 400.
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(element(reply.body, "errorcode"), "-25014");
        EXPECT_EQ(element(reply.body, "message"), "POST data does not contain valid request: " + c.preview);
    }
}

/* ---- REMOVE ---- */

TEST_F(PostCommandsTest, RemoveDeletesAFileOnceAndThenSaysAlreadyRemoved) {
    startWithSpaces();
    SpaceSession session = newSession();
    ASSERT_EQ(session.put("docs/a.txt", "content").status, 201);
    expectHTMLReply(session.post("docs/a.txt", "REMOVE"), "Removed OK");
    EXPECT_FALSE(pathExists(spaceFile("docs/a.txt")));
    // A second REMOVE of the missing file is not an error but an HTML success page with its own
    // message.
    expectHTMLReply(session.post("docs/a.txt", "REMOVE"), "Already removed");
    // Removing the last file leaves its parent directory in place.
    EXPECT_TRUE(pathExists(spaceFile("docs")));
}

TEST_F(PostCommandsTest, RemoveRefusesADirectory) {
    startWithSpaces();
    SpaceSession session = newSession();
    ASSERT_EQ(session.put("docs/a.txt", "content").status, 201);
    HttpReply reply = session.post("docs", "REMOVE");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(element(reply.body, "message"),
              "Cannot remove a directory: " + std::to_string(mySpaces[0].id) + "/docs");
    EXPECT_TRUE(pathExists(spaceFile("docs/a.txt")));
    /* The space directory itself neither. */
    ASSERT_TRUE(session.login());
    // An empty path names the space directory itself, which REMOVE refuses just like a
    // subdirectory.
    EXPECT_EQ(session.post("", "REMOVE").status, 403);
    EXPECT_TRUE(pathExists(spaceFile("docs/a.txt")));
}

TEST_F(PostCommandsTest, RemoveWaitsForAnUploadOfTheSameFile) {
    startWithSpaces();
    SpaceSession uploader = newSession();
    SpaceSession remover = newSession();
    ASSERT_EQ(uploader.put("busy.bin", "old").status, 201);

    /* The upload sends half its body and holds the file's lock meanwhile. */
    HttpClient upload(port());
    ASSERT_TRUE(upload.connect());
    // 100000 bytes, of which the first 50000 go out before the REMOVE is sent.
    const std::string body(100000, 'u');
    ASSERT_TRUE(
        upload.send(uploader.sessionHead("PUT", "busy.bin", body.size()) + body.substr(0, body.size() / 2)));
    /* The upload holds the lock once it has replaced the old content. */
    for (int i = 0; i < 200 && readFile(spaceFile("busy.bin")) == "old"; i++)
        usleep(10000);
    ASSERT_NE(readFile(spaceFile("busy.bin")), "old");

    HttpClient remove(port());
    ASSERT_TRUE(remove.connect());
    // Content-Length 6 is exactly the length of "REMOVE".
    ASSERT_TRUE(remove.send(remover.sessionHead("POST", "busy.bin", 6) + "REMOVE"));
    /* No answer while the upload is unfinished (a REMOVE that did not wait would answer at once). */
    HttpReply early;
    // A 300 ms window in which no reply may arrive while the upload is unfinished.
    remove.setTimeout(300);
    EXPECT_FALSE(remove.readReply(&early)) << "REMOVE answered during the upload: " << early.body;

    ASSERT_TRUE(upload.send(body.substr(body.size() / 2)));
    HttpReply uploaded;
    ASSERT_TRUE(upload.readReply(&uploaded));
    EXPECT_EQ(uploaded.status, 201);
    HttpReply removed;
    // Once the upload has its 201, the REMOVE gets up to 10 s to finish.
    remove.setTimeout(10000);
    ASSERT_TRUE(remove.readReply(&removed)) << remove.error();
    expectHTMLReply(removed, "Removed OK");
    EXPECT_FALSE(pathExists(spaceFile("busy.bin")));
}

/* ---- RENAME ---- */

TEST_F(PostCommandsTest, RenameWithAndWithoutLineBreaks) {
    startWithSpaces();
    SpaceSession session = newSession();
    ASSERT_EQ(session.put("dir/old.txt", "data").status, 201);
    // The new name is taken relative to the file's directory: dir/old.txt becomes dir/new.txt.
    expectHTMLReply(session.post("dir/old.txt", "RENAME\r\nnew.txt\r\n"), "Renamed OK");
    EXPECT_EQ(readFile(spaceFile("dir/new.txt")), "data");
    EXPECT_FALSE(pathExists(spaceFile("dir/old.txt")));
    // Renaming the old name again, now absent, answers "Already renamed".
    expectHTMLReply(session.post("dir/old.txt", "RENAME\r\nnew.txt\r\n"), "Already renamed");

    // The name may also follow the keyword directly, with no line breaks.
    expectHTMLReply(session.post("dir/new.txt", "RENAMEnewer.txt"), "Renamed OK");
    EXPECT_EQ(readFile(spaceFile("dir/newer.txt")), "data");
}

TEST_F(PostCommandsTest, RenameNeverReplacesAnExistingFile) {
    startWithSpaces();
    SpaceSession session = newSession();
    ASSERT_EQ(session.put("a.txt", "A").status, 201);
    ASSERT_EQ(session.put("b.txt", "B").status, 201);
    expectError("b.txt");
    HttpReply reply = session.post("a.txt", "RENAME\r\nb.txt");
    EXPECT_EQ(reply.status, 500);
    // The error code is the system's EEXIST with status 500, and both files keep their content.
    EXPECT_EQ(element(reply.body, "errorcode"), std::to_string(EEXIST));
    EXPECT_EQ(readFile(spaceFile("a.txt")), "A");
    EXPECT_EQ(readFile(spaceFile("b.txt")), "B");
}

TEST_F(PostCommandsTest, RenameOutOfTheSpaceIsRefused) {
    startWithSpaces();
    SpaceSession session = newSession();
    ASSERT_EQ(session.put("sub/file.txt", "data").status, 201);
    // Parent references with either separator, absolute paths, a bare ".." and a name in another
    // subdirectory are all refused with the same code and a message echoing the name as sent.
    for (const std::string name : {"../x", "..\\x", "../../escaped", "/tmp/abs", "\\abs", "..", "sub2/x"}) {
        ASSERT_TRUE(session.login());
        HttpReply reply = session.post("sub/file.txt", "RENAME\r\n" + name + "\r\n");
        EXPECT_EQ(reply.status, 403) << name;
        EXPECT_EQ(element(reply.body, "errorcode"), "-25012") << name;
        EXPECT_EQ(element(reply.body, "message"), "Illegal path: " + name);
    }
    EXPECT_EQ(readFile(spaceFile("sub/file.txt")), "data");
    // None of the refused names may have produced a file inside or beside the space.
    EXPECT_FALSE(pathExists(spaceDir() + "/x"));
    EXPECT_FALSE(pathExists(dataDir() + "/escaped"));
    EXPECT_FALSE(pathExists(dataDir() + "/x"));
}

TEST_F(PostCommandsTest, RenameOfTheSpaceDirectoryItselfIsRefused) {
    startWithSpaces();
    SpaceSession session = newSession();
    ASSERT_EQ(session.put("file.txt", "data").status, 201);
    const std::string id = std::to_string(mySpaces[0].id);
    /* Each of these names the space's directory; renamed, it would take a name beside "space-db". */
    for (const std::string target : {"", ".", "./", ".//."}) {
        ASSERT_TRUE(session.login());
        HttpReply reply = session.post(target, "RENAME\r\nspace-db.NEW_VERSION\r\n");
        EXPECT_EQ(reply.status, 403) << target;
        EXPECT_EQ(element(reply.body, "message"), "Illegal path: " + id + "/" + target);
    }
    EXPECT_EQ(readFile(spaceFile("file.txt")), "data");
    EXPECT_FALSE(pathExists(dataDir() + "/space-db.NEW_VERSION"));
}

/* ---- DELETE ---- */

TEST_F(PostCommandsTest, DeleteMarksTheSpaceAndDisablesIt) {
    startWithSpaces();
    SpaceSession session = newSession();
    ASSERT_EQ(session.put("file.txt", "data").status, 201);
    expectHTMLReply(session.post("", "DELETE"), "Delete OK");
    // A successful DELETE removes the whole space directory.
    EXPECT_FALSE(pathExists(spaceDir()));

    /* The space is disabled from now on, for the session as for a new login. */
    HttpReply again = session.post("", "DELETE");
    // From then on the space answers 503 with a "has been disabled" message.
    EXPECT_EQ(again.status, 503);
    EXPECT_EQ(element(again.body, "message"),
              "Space " + std::to_string(mySpaces[0].id) + " has been disabled");
    EXPECT_EQ(exchange(plainPost(spaceURL(""), "LOGIN")).status, 503);
}

TEST_F(PostCommandsTest, DeleteOfASpaceWithoutDirectorySaysAlreadyDeleted) {
    startWithSpaces();
    SpaceSession session = newSession();
    // No file was put, so the space has no directory yet.
    ASSERT_FALSE(pathExists(spaceDir()));
    expectHTMLReply(session.post("", "DELETE"), "Already deleted");
}

TEST_F(PostCommandsTest, DeleteNamesTheSpaceOnly) {
    startWithSpaces();
    SpaceSession session = newSession();
    ASSERT_EQ(session.put("file.txt", "data").status, 201);
    // DELETE is refused with 400 on any URL below the space, and the file stays.
    HttpReply reply = session.post("file.txt", "DELETE");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(element(reply.body, "message"),
              "Bad URL for delete space: " + std::to_string(mySpaces[0].id) + "/file.txt");
    EXPECT_TRUE(pathExists(spaceFile("file.txt")));
}

} // namespace
