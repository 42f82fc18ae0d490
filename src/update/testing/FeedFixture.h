// Test support: the stand-in server's update feed on a free loopback port, with the test PKI's
// authority trusted by the update downloads, and an installation directory of the test's own.
#ifndef BQCLI_UPDATE_TESTING_FEED_FIXTURE_H_
#define BQCLI_UPDATE_TESTING_FEED_FIXTURE_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "net/testing/TempDir.h"
#include "net/testing/TlsTestServer.h"
#include "server/feed/FeedServer.h"
#include "update/UpdateTls.h"

inline constexpr char NOTES_TEXT[] = "<html><body>Release 1.1.4: fixes.</body></html>\n";

// The feed document that offers version, naming notesLink when it is not empty.
inline std::string FeedDocument(const std::string& version, const std::string& notesLink) {
  std::string text =
      "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" "
      "xmlns:sparkle=\"https://www.brisolt.test/xml-namespaces/appcast\"><channel><item>";
  if (!notesLink.empty()) {
    text += "<sparkle:releaseNotesLink>" + notesLink + "</sparkle:releaseNotesLink>";
  }
  return text + "<enclosure url=\"https://www.brisolt.test/get\" sparkle:version=\"" + version +
         "\" type=\"application/octet-stream\"/></item></channel></rss>\n";
}

class FeedFixture : public testing::Test {
 protected:
  // OpenSSL's own variable: the downloads trust the test authority in place of the system's.
  static void SetUpTestSuite() { setenv("SSL_CERT_FILE", TestDataPath("ca.crt").c_str(), 1); }

  FeedFixture() {
    std::filesystem::create_directory(serverDir_.Path("notes"));
    serverDir_.Write("notes/1.1.4.html", NOTES_TEXT);
    config_.port = 0;
    config_.certFile = TestDataPath("server.crt");
    config_.keyFile = TestDataPath("server.key");
    config_.feedFile = serverDir_.Path("served.xml");
    config_.notesDir = serverDir_.Path("notes");
    Serve(FeedDocument("1.1.4", "/client/notes/1.1.4.html"));
  }
  ~FeedFixture() override {
    server_.Stop();
    ShutdownUpdateTls();
  }

  // The document the server answers with; a link starting with "/" points at this server.
  void Serve(const std::string& document) {
    document_ = document;
    WriteServed();
  }
  void StartServer() {
    ASSERT_TRUE(server_.Start(config_)) << server_.Error();
    WriteServed();  // the port is known now
  }
  std::string PortText() const { return std::to_string(server_.Port()); }
  std::string Url(const std::string& path) const {
    return "https://localhost:" + PortText() + path;
  }
  std::string FeedUrl() const { return Url("/client/updates-linux.xml"); }
  // Complete once the server has stopped: Stop waits for its request threads.
  std::string StopAndReadLog() {
    server_.Stop();
    return serverLog_.str();
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // The names in the installation directory (to see that no temporary file was left).
  std::set<std::string> InstallFiles() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(install_.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  std::string InstallDirectory() const { return install_.path() + "/"; }

  void WriteServed() {
    std::string text = document_;
    const std::string relative = ">/client/notes/";
    for (size_t at = text.find(relative); at != std::string::npos;
         at = text.find(relative, at + 1)) {
      text.replace(at + 1, 1, "https://localhost:" + PortText() + "/");
    }
    serverDir_.Write("served.xml", text);
  }

  std::string document_;
  TempDir serverDir_;
  TempDir install_;
  FeedConfig config_;
  std::ostringstream serverLog_;
  FeedServer server_{serverLog_};
};

#endif  // BQCLI_UPDATE_TESTING_FEED_FIXTURE_H_
