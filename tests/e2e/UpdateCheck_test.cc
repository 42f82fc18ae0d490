// The start-up update check of the built client against the stand-in server's feed on the
// build's update host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/testing/TempDir.h"
#include "net/testing/TlsTestServer.h"
#include "server/feed/FeedServer.h"
#include "tests/e2e/ClientProcess.h"

// Only this file of the program includes it.
#include "update/testing/OpenSslTsanSuppressions.h"

using testing::HasSubstr;
using testing::Not;

namespace {

namespace fs = std::filesystem;

const char NOTES_TEXT[] = "<html><body>Release 1.1.4: fixes.</body></html>\n";
const char OFFER[] =
    "ShowUpdateAvailable appName=\"Brisolt Client.eng\" offeredVersion=\"1.1.4-0-gdemo\" "
    "ownVersion=\"1.1.3.6\" notesPath=\".notes\"";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The feed on the port of the build's update host (localhost:47444), offering 1.1.4, and an
// installation directory with bqcli and the scripted GUI module.
class UpdateCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    // No install log is found in this home, so the feed goes to .rss and .notes here.
    setenv("HOME", install_.path().c_str(), 1);
    // The child takes the first of two equal names: the environment itself is changed.
    setenv("SSL_CERT_FILE", TestDataPath("ca.crt").c_str(), 1);
    fs::copy_file(BQCLI_PATH, install_.Path("bqcli"));
    fs::permissions(install_.Path("bqcli"), fs::perms::owner_all);
    fs::create_symlink(SCRIPTED_MODULE_PATH, modules_.Path("screens.so"));

    fs::create_directory(serverDir_.Path("notes"));
    serverDir_.Write("notes/1.1.4.html", NOTES_TEXT);
    FeedConfig config;
    config.port = FEED_DEFAULT_PORT;
    config.certFile = TestDataPath("server.crt");
    config.keyFile = TestDataPath("server.key");
    config.version = "1.1.4-0-gdemo";
    config.downloadUrl = "https://www.brisolt.test/get";
    config.releaseNotesLink = "/client/notes/1.1.4.html";
    config.notesDir = serverDir_.Path("notes");
    // Another program (a demo) may hold the port for a while.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!feed_.Start(config) && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(feed_.Port(), FEED_DEFAULT_PORT) << feed_.Error();
  }

  // Runs bqcli in the installation directory with BQ_UPDATE_CONTROL set to control (unset when
  // null) and the test authority trusted; it fails to log in (no launch server is asked to
  // answer), and the script quits at the error.
  ProcessResult Run(const char* control) {
    if (control) {
      setenv("BQ_UPDATE_CONTROL", control, 1);
    } else {
      unsetenv("BQ_UPDATE_CONTROL");
    }
    install_.Write("script", "error_result: exit\n");
    return RunProcess(
        install_.Path("bqcli"), {}, install_.path(),
        {"LD_LIBRARY_PATH=" + modules_.path(), "BQ_GUI_SCRIPT=" + install_.Path("script"),
         "BQ_GUI_RECORD=" + install_.Path("record")});
  }

  TempDir install_;
  TempDir modules_;
  TempDir serverDir_;
  std::ostringstream feedLog_;
  FeedServer feed_{feedLog_};
};

struct ControlCase {
  const char* control;
  bool checksAtStart;
};

TEST_F(UpdateCheckTest, TheClientModeChecksAtStartAndOffersTheNewerRelease) {
  const ControlCase cases[] = {
      {nullptr, true}, {"client", true}, {"other", true}, {"remote", false}, {"none", false},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.control ? c.control : "(unset)");
    install_.Remove("record");
    install_.Remove(".rss");
    install_.Remove(".notes");
    const ProcessResult r = Run(c.control);
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    const std::string record = ReadFile(install_.Path("record"));
    if (c.checksAtStart) {
      EXPECT_THAT(record, HasSubstr(OFFER));
      EXPECT_THAT(record, HasSubstr("updateChecksOn=1"));
      EXPECT_EQ(ReadFile(install_.Path(".notes")), NOTES_TEXT);
      EXPECT_THAT(r.output, HasSubstr("Completed Update check: 1\n"
                                      "Update files successfully downloaded.\n"));
      EXPECT_THAT(r.output, HasSubstr(" INFO: Update check: Client side = 1.1.3-6-g4af4c9d, "
                                      "Server side = 1.1.4-0-gdemo\n"));
    } else {
      EXPECT_THAT(record, Not(HasSubstr("ShowUpdateAvailable")));
      EXPECT_THAT(record, HasSubstr("updateChecksOn=0"));
      EXPECT_FALSE(fs::exists(install_.Path(".rss")));
      EXPECT_THAT(r.output, Not(HasSubstr("Update check")));
    }
  }
  feed_.Stop();
  // Three checks, each fetching the feed and its notes.
  size_t feeds = 0;
  const std::string log = feedLog_.str();
  for (size_t at = log.find("GET /client/updates-linux.xml 200"); at != std::string::npos;
       at = log.find("GET /client/updates-linux.xml 200", at + 1)) {
    ++feeds;
  }
  EXPECT_EQ(feeds, 3u) << log;
}

}  // namespace
