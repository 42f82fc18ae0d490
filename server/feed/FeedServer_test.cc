/*
 * Starts real feed servers on free ports and fetches from them as a TLS client, checking status,
 * headers, body and log text. The fixture lays out a notes folder in a temporary directory and
 * fills config_; a test may alter config_ or the files, then calls StartServer, which hands the
 * config to Start. Fetch opens a new connection per call and returns a plain Fetched record.
 * StopAndReadLog ends the run before reading the stream that the request threads write to. A
 * separate test checks the reasons given for failed starts.
 */
#include "server/feed/FeedServer.h"

#include <unistd.h>

#include <sstream>
#include <string>

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NodeList.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/URI.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/testing/TempDir.h"
#include "net/testing/TlsTestServer.h"
#include "server/feed/Appcast.h"

#if defined(__SANITIZE_THREAD__)
// The feed runs in POCO's HTTPS server, whose threads hand each connection's TLS object from
// the accepting thread to a worker. OpenSSL is not built for ThreadSanitizer and its stacks end
// inside libssl/libcrypto, where the hand-off's ordering cannot be seen: reports that lie
// wholly in those libraries are passed over in this test program only (the client's own TLS
// channel is checked without this).
extern "C" const char* __tsan_default_suppressions() {
  return "race:libssl.so\nrace:libcrypto.so\n";
}
#endif

using testing::HasSubstr;

namespace {

const char NOTES_TEXT[] = "<html><body>Release 1.1.4: fixes.</body></html>\n";
const char SECRET_TEXT[] = "not for clients\n";

// One answer as a client that trusts the test CA sees it.
struct Fetched {
  int status = 0;
  std::string contentType;
  std::string allow;
  int64_t contentLength = -1;
  std::string body;
  std::string readError;  // set when reading the body failed part way
};

// Opens a new HTTPS connection for one request, so an answer cannot depend on an earlier call's
// connection. The target is sent as given, without decoding or tidying, which lets tests send dot
// segments and broken escapes. A failure to connect or to receive the header throws out of Fetch;
// only trouble while reading the body is caught.
Fetched Fetch(uint16_t port, const std::string& target, const std::string& method = "GET") {
  Poco::Net::Context::Ptr context =
      new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, TestDataPath("ca.crt"),
                             Poco::Net::Context::VERIFY_RELAXED);
  Poco::Net::HTTPSClientSession session("localhost", port, context);
  Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
  session.sendRequest(request);
  Poco::Net::HTTPResponse response;
  // The stream belongs to the session, so the body has to be copied into fetched before the
  // session goes out of scope.
  std::istream& in = session.receiveResponse(response);
  Fetched fetched;
  fetched.status = response.getStatus();
  fetched.contentType = response.getContentType();
  fetched.allow = response.get("Allow", "");
  fetched.contentLength = response.getContentLength64();
  try {
    // The last block is usually short: read then fails, but gcount still tells how many bytes
    // arrived. With 1500 bytes the first pass appends 1024, the second 476 although read failed,
    // and the third gets none and ends the loop. Without the gcount test those 476 bytes would be
    // lost.
    char block[1024];
    while (in.read(block, sizeof block) || in.gcount() > 0) fetched.body.append(block, in.gcount());
  } catch (const Poco::Exception& e) {
    fetched.readError = e.displayText();
  }
  return fetched;
}

Poco::AutoPtr<Poco::XML::Document> ParseXml(const std::string& text) {
  Poco::XML::DOMParser parser;
  return parser.parseString(text);
}

// A feed server on a free loopback port with the test PKI, the generated appcast and a notes
// folder. Beside that folder lie a file and links that no request may reach.
class FeedServerTest : public testing::Test {
 protected:
  FeedServerTest() {
    std::filesystem::create_directory(dir_.Path("notes"));
    dir_.Write("notes/1.1.4.html", NOTES_TEXT);
    dir_.Write("notes/.hidden", SECRET_TEXT);
    std::filesystem::create_directory(dir_.Path("notes/sub"));
    dir_.Write("notes/sub/inner.html", SECRET_TEXT);
    dir_.Write("secret.txt", SECRET_TEXT);
    std::filesystem::create_symlink(dir_.Path("secret.txt"), dir_.Path("notes/escape.html"));
    std::filesystem::create_symlink("../secret.txt", dir_.Path("notes/relative-escape.html"));

    config_.port = 0;
    config_.certFile = TestDataPath("server.crt");
    config_.keyFile = TestDataPath("server.key");
    config_.version = "1.1.4-0-gdemo";
    // The & and the quotes need escaping in an XML attribute, so this URL shows whether the
    // generated feed escapes it.
    config_.downloadUrl = "https://downloads.brisolt.test/bqcli-1.1.4.tar.gz?arch=x86&v=\"1\"";
    // A path without a host: the feed is expected to carry it as an absolute URL, in the form that
    // NotesUrl builds.
    config_.releaseNotesLink = "/client/notes/1.1.4.html";
    config_.notesDir = dir_.Path("notes");
  }

  void StartServer() { ASSERT_TRUE(server_.Start(config_)) << server_.Error(); }

  // The log is complete once the server has stopped: Stop waits for the request threads.
  std::string StopAndReadLog() {
    server_.Stop();
    return log_.str();
  }

  // The port is chosen at Start and Port() is 0 after Stop, so the result is right only while the
  // server runs.
  std::string NotesUrl() const {
    return "https://localhost:" + std::to_string(server_.Port()) + "/client/notes/1.1.4.html";
  }

  TempDir dir_;
  FeedConfig config_;
  // Declared before server_ and so destroyed after it; request threads may write here until the
  // server has been stopped or destroyed.
  std::ostringstream log_;
  FeedServer server_{log_};
};

TEST_F(FeedServerTest, ServesGeneratedAppcastWhoseNotesLinkCanBeFetched) {
  StartServer();
  const Fetched feed = Fetch(server_.Port(), "/client/updates-linux.xml");
  ASSERT_EQ(feed.status, 200);
  EXPECT_EQ(feed.contentType, "application/rss+xml");
  EXPECT_EQ(feed.contentLength, static_cast<int64_t>(feed.body.size()));

  Poco::AutoPtr<Poco::XML::Document> document = ParseXml(feed.body);
  Poco::AutoPtr<Poco::XML::NodeList> enclosures = document->getElementsByTagName("enclosure");
  ASSERT_EQ(enclosures->length(), 1u);
  auto* enclosure = static_cast<Poco::XML::Element*>(enclosures->item(0));
  // The parser undoes the escapes, so equality with the configured URL proves that the & and the
  // quotes came through intact.
  EXPECT_EQ(enclosure->getAttribute("url"), config_.downloadUrl);
  EXPECT_EQ(enclosure->getAttribute("sparkle:version"), "1.1.4-0-gdemo");
  Poco::AutoPtr<Poco::XML::NodeList> links =
      document->getElementsByTagName("sparkle:releaseNotesLink");
  ASSERT_EQ(links->length(), 1u);
  EXPECT_EQ(links->item(0)->innerText(), NotesUrl());
  // The prefix is declared, so a namespace-aware reader finds the same element.
  Poco::AutoPtr<Poco::XML::NodeList> byNamespace =
      document->getElementsByTagNameNS(APPCAST_NAMESPACE, "releaseNotesLink");
  EXPECT_EQ(byNamespace->length(), 1u);

  const Fetched notes = Fetch(server_.Port(), Poco::URI(NotesUrl()).getPathAndQuery());
  EXPECT_EQ(notes.status, 200);
  EXPECT_EQ(notes.body, NOTES_TEXT);
  EXPECT_EQ(notes.contentType, "text/html; charset=utf-8");

  const std::string log = StopAndReadLog();
  EXPECT_THAT(log, HasSubstr("feed: GET /client/updates-linux.xml 200\n"));
  EXPECT_THAT(log, HasSubstr("feed: GET /client/notes/1.1.4.html 200\n"));
}

TEST_F(FeedServerTest, AppcastWithoutNotesLinkWhenNoneIsConfigured) {
  config_.releaseNotesLink.clear();
  StartServer();
  const Fetched feed = Fetch(server_.Port(), "/client/updates-linux.xml");
  ASSERT_EQ(feed.status, 200);
  Poco::AutoPtr<Poco::XML::Document> document = ParseXml(feed.body);
  EXPECT_EQ(
      Poco::AutoPtr<Poco::XML::NodeList>(document->getElementsByTagName("sparkle:releaseNotesLink"))
          ->length(),
      0u);
  EXPECT_EQ(
      Poco::AutoPtr<Poco::XML::NodeList>(document->getElementsByTagName("enclosure"))->length(),
      1u);
}

TEST_F(FeedServerTest, ServesTheConfiguredFeedFileAsItIsOnEveryRequest) {
  config_.version.clear();
  config_.downloadUrl.clear();
  config_.releaseNotesLink.clear();
  config_.feedFile = dir_.Path("feed.xml");
  dir_.Write("feed.xml", "<rss><enclosure url=\"u\"/></rss>\n");
  StartServer();
  EXPECT_EQ(Fetch(server_.Port(), "/client/updates-linux.xml").body,
            "<rss><enclosure url=\"u\"/></rss>\n");
  // The file is changed while the server runs: a copy kept from Start or from the first request
  // would give the old text.
  dir_.Write("feed.xml", "changed");
  EXPECT_EQ(Fetch(server_.Port(), "/client/updates-linux.xml").body, "changed");

  dir_.Remove("feed.xml");
  EXPECT_EQ(Fetch(server_.Port(), "/client/updates-linux.xml").status, 500);
  EXPECT_THAT(StopAndReadLog(), HasSubstr("feed: GET /client/updates-linux.xml 500 cannot read " +
                                          dir_.Path("feed.xml") + "\n"));
}

TEST_F(FeedServerTest, AnswersNotFoundOutsideTheFeedAndTheNotesFolder) {
  StartServer();
  // Some targets leave the folder only after decoding: %2F gives a slash, %2e a dot and %00 a NUL.
  // The one with %2Ftmp decodes to an absolute path, which would replace the folder when joined to
  // it with std::filesystem. In the last one, a C string function would stop at the NUL and see
  // 1.1.4.html, which exists.
  const char* const TARGETS[] = {
      "/",
      "/client/updates-linux.xml.bak",
      "/client/updates-mac.xml",
      "/client/notes/",
      "/client/notes/missing.html",
      "/client/notes/../secret.txt",
      "/client/notes/..%2Fsecret.txt",
      "/client/notes/%2e%2e%2fsecret.txt",
      "/client/notes/%2Ftmp%2Fsecret.txt",
      "/client/notes/escape.html",
      "/client/notes/relative-escape.html",
      "/client/notes/.hidden",
      "/client/notes/sub",
      "/client/notes/sub/inner.html",
      "/client/notes/1.1.4.html%00.txt",
  };
  for (const char* target : TARGETS) {
    const Fetched fetched = Fetch(server_.Port(), target);
    EXPECT_EQ(fetched.status, 404) << target;
    EXPECT_THAT(fetched.body, testing::Not(HasSubstr("not for clients"))) << target;
  }
  EXPECT_THAT(StopAndReadLog(), HasSubstr("feed: GET /client/notes/..%2Fsecret.txt 404\n"));
}

TEST_F(FeedServerTest, AnswersBadRequestToAnUndecodableTarget) {
  StartServer();
  // zz is not a pair of hex digits, so the escape cannot be decoded; the answer is 400, not the
  // 404 of a name that is decoded and then refused.
  EXPECT_EQ(Fetch(server_.Port(), "/client/notes/%zz").status, 400);
}

TEST_F(FeedServerTest, AnswersMethodNotAllowedToAnythingButGet) {
  StartServer();
  for (const char* method : {"POST", "PUT", "DELETE", "HEAD"}) {
    const Fetched fetched = Fetch(server_.Port(), "/client/updates-linux.xml", method);
    EXPECT_EQ(fetched.status, 405) << method;
    EXPECT_EQ(fetched.allow, "GET") << method;
  }
  EXPECT_THAT(StopAndReadLog(), HasSubstr("feed: POST /client/updates-linux.xml 405\n"));
}

TEST_F(FeedServerTest, StatusFaultAnswersTheFeedOnlyWithThatStatus) {
  // The server is restarted for each status, as the fault is part of the config given to Start.
  // The log text of earlier rounds stays in log_, but the statuses differ, so a match can only
  // come from the current round.
  for (const int status : {500, 404, 503}) {
    config_.fault.status = status;
    StartServer();
    const Fetched feed = Fetch(server_.Port(), "/client/updates-linux.xml");
    EXPECT_EQ(feed.status, status);
    EXPECT_THAT(feed.body, testing::Not(HasSubstr("enclosure")));
    EXPECT_EQ(Fetch(server_.Port(), "/client/notes/1.1.4.html").status, 200);
    EXPECT_THAT(StopAndReadLog(),
                HasSubstr("feed: GET /client/updates-linux.xml " + std::to_string(status) + "\n"));
  }
}

TEST_F(FeedServerTest, TruncateFaultSendsHalfOfTheAnnouncedFeed) {
  config_.fault.truncate = true;
  StartServer();
  // Built while the server runs, because the notes URL holds the chosen port; it must equal the
  // served feed byte for byte for the lengths below to agree.
  const std::string whole = BuildAppcast({config_.version, config_.downloadUrl, NotesUrl()});
  const Fetched feed = Fetch(server_.Port(), "/client/updates-linux.xml");
  EXPECT_EQ(feed.status, 200);
  EXPECT_EQ(feed.contentLength, static_cast<int64_t>(whole.size()));
  // Content-Length still names the full size while the body stops at half, rounded down: a feed of
  // 701 bytes announces 701, sends 350 and logs "cut at 350 of 701 bytes".
  EXPECT_EQ(feed.body, whole.substr(0, whole.size() / 2)) << feed.readError;
  EXPECT_THAT(StopAndReadLog(), HasSubstr("feed: GET /client/updates-linux.xml 200 cut at " +
                                          std::to_string(whole.size() / 2) + " of " +
                                          std::to_string(whole.size()) + " bytes\n"));
}

TEST_F(FeedServerTest, StopsAndStartsAgain) {
  StartServer();
  EXPECT_NE(server_.Port(), 0);
  EXPECT_FALSE(server_.Start(config_));
  EXPECT_EQ(server_.Error(), "feed: already started");
  server_.Stop();
  EXPECT_EQ(server_.Port(), 0);
  StartServer();
  // config_.port is 0, so the second run may listen on another port and Port() has to be asked
  // again.
  EXPECT_EQ(Fetch(server_.Port(), "/client/updates-linux.xml").status, 200);
}

TEST(FeedServerStart, FailsWithTheReason) {
  TempDir dir;
  std::ostringstream log;
  // Keeps its port taken for the whole test, for the case that tries to listen on it.
  FeedServer holder(log);
  FeedConfig base;
  base.port = 0;
  base.certFile = TestDataPath("server.crt");
  base.keyFile = TestDataPath("server.key");
  base.version = "1.1.4";
  base.downloadUrl = "https://downloads.brisolt.test/bqcli.tar.gz";
  ASSERT_TRUE(holder.Start(base)) << holder.Error();

  struct Case {
    const char* name;
    // Spoils one setting of a working config. The lambdas capture nothing, so they convert to
    // plain function pointers and get what they need as arguments.
    void (*change)(FeedConfig*, const TempDir&, uint16_t heldPort);
    const char* error;
  };
  const Case CASES[] = {
      {"no key", [](FeedConfig* c, const TempDir&, uint16_t) { c->keyFile.clear(); },
       "feed: no certificate or key file given"},
      {"missing certificate",
       [](FeedConfig* c, const TempDir& d, uint16_t) { c->certFile = d.Path("none.crt"); },
       "feed: certificate or key not usable ("},
      {"key of another certificate",
       [](FeedConfig* c, const TempDir&, uint16_t) { c->keyFile = TestDataPath("ca.key"); },
       "feed: certificate or key not usable ("},
      {"missing notes folder",
       [](FeedConfig* c, const TempDir& d, uint16_t) { c->notesDir = d.Path("none"); },
       "feed: the notes folder is not usable: "},
      {"bad address", [](FeedConfig* c, const TempDir&, uint16_t) { c->bindAddress = "300.1.2.3"; },
       "feed: cannot listen on 300.1.2.3:0: "},
      {"port in use", [](FeedConfig* c, const TempDir&, uint16_t held) { c->port = held; },
       "feed: cannot listen on 127.0.0.1:"},
  };
  for (const Case& testCase : CASES) {
    FeedConfig config = base;
    testCase.change(&config, dir, holder.Port());
    FeedServer server(log);
    EXPECT_FALSE(server.Start(config)) << testCase.name;
    // Only the start is compared: what follows it is a detailed reason or, for the port in use, a
    // number known only at run time.
    EXPECT_THAT(server.Error(), testing::StartsWith(testCase.error)) << testCase.name;
    EXPECT_EQ(server.Port(), 0) << testCase.name;
  }
}

}  // namespace
