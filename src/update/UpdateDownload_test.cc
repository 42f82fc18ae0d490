#include "update/UpdateDownload.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/TcpSocket.h"
#include "net/testing/TlsTestServer.h"
#include "update/UpdateTls.h"
#include "update/testing/FeedFixture.h"

// Only this file of the program includes it.
#include "update/testing/OpenSslTsanSuppressions.h"

using testing::HasSubstr;
using testing::Not;

namespace {

const char OLD_FEED[] = "the feed of an earlier check";

class DownloadTest : public FeedFixture {
 protected:
  DownloadTest() {
    InitUpdateTls();
    install_.Write("rss", OLD_FEED);
  }
  std::string FeedPath() const { return install_.Path("rss"); }
};

TEST_F(DownloadTest, WritesTheAnsweredBodyInPlaceOfTheOldFile) {
  StartServer();
  UpdateResult result;
  ASSERT_TRUE(DownloadToFile(Url("/client/notes/1.1.4.html"), FeedPath(), result));
  EXPECT_EQ(ReadFile(FeedPath()), NOTES_TEXT);
  EXPECT_EQ(InstallFiles(), std::set<std::string>{"rss"});
}

TEST_F(DownloadTest, StatusOtherThan200LeavesTheFileAndReportsTheStatus) {
  config_.fault.status = 404;
  StartServer();
  UpdateResult result;
  EXPECT_FALSE(DownloadToFile(FeedUrl(), FeedPath(), result));
  EXPECT_EQ(result.code, UpdateResult::BAD_STATUS);
  EXPECT_EQ(result.status, 404);
  EXPECT_EQ(result.reason, "Not Found");
  EXPECT_EQ(ReadFile(FeedPath()), OLD_FEED);
  EXPECT_EQ(InstallFiles(), std::set<std::string>{"rss"});
}

// The server announces the whole feed, sends half and closes: the old feed must stay whole.
TEST_F(DownloadTest, BodyCutOffHalfwayLeavesTheOldFile) {
  config_.fault.truncate = true;
  StartServer();
  UpdateResult result;
  EXPECT_FALSE(DownloadToFile(FeedUrl(), FeedPath(), result));
  EXPECT_EQ(result.code, UpdateResult::TRANSFER_FAILED);
  EXPECT_EQ(result.reason, "Failed to download update file");
  EXPECT_EQ(ReadFile(FeedPath()), OLD_FEED);
  EXPECT_EQ(InstallFiles(), std::set<std::string>{"rss"});
  EXPECT_THAT(StopAndReadLog(), HasSubstr("cut at"));
}

// A web server on the test PKI's server certificate that answers one request with what a test
// writes on the connection itself.
class RawFeedServer {
 public:
  using Answer = std::function<void(SSL*)>;

  RawFeedServer() : server_(WebConfig()) { IgnoreSigpipe(); }
  uint16_t port() const { return server_.port(); }
  // Reads the request's head, then runs answer; the connection closes cleanly (with TLS's close
  // notification, as a web server ends a connection) when answer returns.
  void ServeOne(Answer answer) {
    server_.ServeOne([answer](SSL* ssl) {
      std::string head;
      char byte;
      while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &byte, 1) == 1) {
        head += byte;
      }
      answer(ssl);
      SSL_shutdown(ssl);
    });
  }
  void Join() { server_.Join(); }

  static bool Write(SSL* ssl, const std::string& bytes) {
    return bytes.empty() ||
           SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
  }
  // Waits until the client closes the connection.
  static void AwaitClose(SSL* ssl) {
    char byte;
    while (SSL_read(ssl, &byte, 1) > 0) {
    }
  }

 private:
  static TlsTestServer::Config WebConfig() {
    TlsTestServer::Config config;
    config.clientCas.clear();  // a web server asks for no client certificate
    return config;
  }
  TlsTestServer server_;
};

const std::string NEW_FEED = FeedDocument("1.1.4", "/client/notes/1.1.4.html");

std::string Chunk(const std::string& data) {
  char size[32];
  snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

struct ChunkedCase {
  const char* name;
  std::string answer;  // after the request; then the server closes, or waits when keptOpen
  bool keptOpen;
  bool whole;
};

// A chunked answer replaces the feed only when its last chunk came; cut anywhere before, it
// keeps the old feed and leaves no temporary file.
TEST_F(DownloadTest, AChunkedFeedIsWholeOnlyWithItsLastChunk) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string first = NEW_FEED.substr(0, 100);
  const std::string rest = NEW_FEED.substr(100);
  const ChunkedCase cases[] = {
      {"whole, connection kept open", head + Chunk(first) + Chunk(rest) + "0\r\n\r\n", true, true},
      {"whole, with an extension and a trailer",
       head + "64;name=value\r\n" + first + "\r\n" + Chunk(rest) + "0\r\nX-Sum: 1\r\n\r\n", false,
       true},
      {"cut between two chunks", head + Chunk(first), false, false},
      {"cut inside a chunk", head + Chunk(first) + "200\r\n" + rest.substr(0, 40), false, false},
      {"cut after the last chunk's size", head + Chunk(first) + Chunk(rest) + "0\r\n", false,
       false},
      {"neither a length nor chunks", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + NEW_FEED,
       false, false},
  };
  for (const ChunkedCase& c : cases) {
    SCOPED_TRACE(c.name);
    install_.Write("rss", OLD_FEED);
    RawFeedServer server;
    server.ServeOne([&c](SSL* ssl) {
      RawFeedServer::Write(ssl, c.answer);
      if (c.keptOpen) RawFeedServer::AwaitClose(ssl);
    });
    UpdateResult result;
    EXPECT_EQ(DownloadToFile("https://localhost:" + std::to_string(server.port()) +
                                 "/client/updates-linux.xml",
                             FeedPath(), result),
              c.whole);
    server.Join();
    EXPECT_EQ(ReadFile(FeedPath()), c.whole ? NEW_FEED : OLD_FEED);
    EXPECT_EQ(result.code, c.whole ? 0 : UpdateResult::TRANSFER_FAILED);
    EXPECT_EQ(InstallFiles(), std::set<std::string>{"rss"});
  }
}

struct TrickleCase {
  const char* name;
  bool headFirst;  // the head goes out at once, the body trickles; else all of it trickles
  bool silent;     // nothing at all after the TLS handshake, as on a path that died there
};

// A server that trickles its answer a byte at a time, each well within any one read's patience,
// is cut off at the whole download's limit: it never gets to send all of it, and the old feed
// stays with no temporary file beside it. A server that falls silent after the TLS handshake,
// as a path that died there looks, is given up at the same limit.
TEST_F(DownloadTest, ATrickledAnswerEndsAtTheDownloadsLimit) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(NEW_FEED.size()) + "\r\n\r\n";
  for (const TrickleCase& c :
       {TrickleCase{"body", true, false}, TrickleCase{"head and body", false, false},
        TrickleCase{"silence", false, true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> sent{0};
    const std::string trickled = c.headFirst ? NEW_FEED : head + NEW_FEED;
    RawFeedServer server;
    server.ServeOne([&](SSL* ssl) {
      if (c.silent) return RawFeedServer::AwaitClose(ssl);
      if (c.headFirst && !RawFeedServer::Write(ssl, head)) return;
      for (const char byte : trickled) {
        if (!RawFeedServer::Write(ssl, std::string(1, byte))) return;
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    UpdateResult result;
    EXPECT_FALSE(DownloadToFile("https://localhost:" + std::to_string(server.port()) + "/feed",
                                FeedPath(), result, std::chrono::seconds(1)));
    server.Join();
    if (!c.silent) {
      EXPECT_LT(sent.load(), trickled.size());
    }
    EXPECT_EQ(result.code, UpdateResult::TRANSFER_FAILED);
    EXPECT_EQ(ReadFile(FeedPath()), OLD_FEED);
    EXPECT_EQ(InstallFiles(), std::set<std::string>{"rss"});
  }
}

struct CertificateCase {
  const char* name;
  const char* certificate;
  const char* key;
  bool accepted;
};

TEST_F(DownloadTest, AcceptsOnlyATrustedCertificateForTheHostName) {
  const CertificateCase cases[] = {
      {"trusted, for localhost", "server.crt", "server.key", true},
      {"from an untrusted authority", "other-ca-server.crt", "other-ca-server.key", false},
      {"trusted, for another host", "otherhost-server.crt", "otherhost-server.key", false},
  };
  for (const CertificateCase& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Stop();
    config_.certFile = TestDataPath(c.certificate);
    config_.keyFile = TestDataPath(c.key);
    StartServer();
    install_.Write("rss", OLD_FEED);
    UpdateResult result;
    EXPECT_EQ(DownloadToFile(FeedUrl(), FeedPath(), result), c.accepted);
    EXPECT_EQ(result.code == UpdateResult::TRANSFER_FAILED, !c.accepted);
    EXPECT_EQ(ReadFile(FeedPath()) == OLD_FEED, !c.accepted);
  }
}

TEST_F(DownloadTest, FetchesNothingButHttps) {
  StartServer();
  for (const std::string& url :
       {"http://localhost:" + PortText() + "/client/updates-linux.xml",
        "file://" + serverDir_.Path("served.xml"), std::string("https:///no-host"),
        std::string("not a url at all")}) {
    SCOPED_TRACE(url);
    UpdateResult result;
    EXPECT_FALSE(DownloadToFile(url, FeedPath(), result));
    EXPECT_EQ(result.code, UpdateResult::TRANSFER_FAILED);
    EXPECT_EQ(ReadFile(FeedPath()), OLD_FEED);
  }
  EXPECT_THAT(StopAndReadLog(), Not(HasSubstr("GET")));
}

TEST_F(DownloadTest, NothingIsFetchedWithoutTheTlsSetUp) {
  StartServer();
  ShutdownUpdateTls();
  UpdateResult result;
  EXPECT_FALSE(DownloadToFile(FeedUrl(), FeedPath(), result));
  EXPECT_EQ(result.code, UpdateResult::TRANSFER_FAILED);
  EXPECT_THAT(StopAndReadLog(), Not(HasSubstr("GET")));
}

struct FilesCase {
  const char* name;
  int faultStatus;
  bool notesLink;
  int code;
  const char* output;
};

TEST_F(DownloadTest, DownloadsFeedAndNotesAndReportsOnce) {
  const FilesCase cases[] = {
      {"both files", 0, true, 1,
       "Completed Update check: 1\nUpdate files successfully downloaded.\n"},
      {"feed refused", 404, true, -2, "Completed Update check: -2\nFailure during update check.\n"},
      {"no notes link", 0, false, -3, "Completed Update check: -3\nFailure during update check.\n"},
  };
  for (const FilesCase& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Stop();
    config_.fault.status = c.faultStatus;
    Serve(FeedDocument("1.1.4", c.notesLink ? "/client/notes/1.1.4.html" : ""));
    StartServer();
    install_.Remove("notes");
    UpdateResult result;
    std::ostringstream out;
    int calls = 0;
    MUDownloadUpdateFiles(FeedUrl(), FeedPath(), install_.Path("notes"), result,
                          [&](int code, const UpdateResult& reported) {
                            ++calls;
                            EXPECT_EQ(&reported, &result);
                            OnMUpdate(code, reported, out);
                          });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(out.str(), c.output);
    EXPECT_EQ(ReadFile(install_.Path("notes")), c.code == 1 ? NOTES_TEXT : "");
  }
}

TEST_F(DownloadTest, ReleaseNotesOnlyOverHttps) {
  Serve(FeedDocument("1.1.4", "http://localhost/notes.html"));
  StartServer();
  UpdateResult result;
  MUDownloadUpdateFiles(FeedUrl(), FeedPath(), install_.Path("notes"), result,
                        [](int, const UpdateResult&) {});
  EXPECT_EQ(result.code, UpdateResult::TRANSFER_FAILED);
  EXPECT_EQ(InstallFiles(), std::set<std::string>{"rss"});
}

}  // namespace
