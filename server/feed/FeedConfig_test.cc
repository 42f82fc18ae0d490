/*
 * Tests ReadFeedConfig from JSON text to the resulting FeedConfig or error message. One test sets
 * every key that a generated feed allows, one gives only a feed file and expects the defaults, and
 * a table of faulty sections checks the exact reason for each. Temporary folders serve as baseDir,
 * because the reader resolves relative paths against it and looks for some of the files and
 * folders.
 */
#include "server/feed/FeedConfig.h"

#include <filesystem>
#include <string>

#include <Poco/JSON/Parser.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/testing/TempDir.h"

namespace {

// The text must hold a JSON object: extract throws when the parsed value has another type, such as
// an array.
Poco::JSON::Object::Ptr Section(const std::string& json) {
  return Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
}

// "feedFile" is left out because it excludes "version" and "downloadUrl". The other values differ
// from the defaults, so a key that was not read would show.
TEST(ReadFeedConfig, ReadsEveryKeyAndResolvesRelativePaths) {
  TempDir dir;
  // "notesDir" must name an existing folder. The certificate and key files are not created, as the
  // reader only resolves their paths.
  std::filesystem::create_directory(dir.Path("notes"));
  FeedConfig config;
  std::string error;
  ASSERT_TRUE(ReadFeedConfig(Section(R"({
      "bindAddress": "0.0.0.0", "port": 0,
      "certFile": "pki/server.crt", "keyFile": "/etc/pki/server.key",
      "feedPath": "/feeds/linux.xml",
      "version": "1.1.4-0-gdemo", "downloadUrl": "https://downloads.brisolt.test/bqcli.tar.gz",
      "releaseNotesLink": "/client/notes/1.1.4.html", "publicHost": "localhost:8443",
      "notesDir": "./notes/", "notesPrefix": "/notes/",
      "faultStatus": 503, "faultTruncate": true})"),
                             dir.path(), &config, &error))
      << error;
  EXPECT_EQ(config.bindAddress, "0.0.0.0");
  // 0 is the lowest port allowed and must not be taken for an absent key, which would give 47444.
  EXPECT_EQ(config.port, 0);
  EXPECT_EQ(config.certFile, dir.Path("pki/server.crt"));
  // An absolute path is not joined to the base folder.
  EXPECT_EQ(config.keyFile, "/etc/pki/server.key");
  EXPECT_EQ(config.feedPath, "/feeds/linux.xml");
  EXPECT_EQ(config.version, "1.1.4-0-gdemo");
  EXPECT_EQ(config.downloadUrl, "https://downloads.brisolt.test/bqcli.tar.gz");
  EXPECT_EQ(config.releaseNotesLink, "/client/notes/1.1.4.html");
  EXPECT_EQ(config.publicHost, "localhost:8443");
  // "./notes/" loses its "./" but keeps the trailing slash, so the expected path has one too.
  EXPECT_EQ(config.notesDir, dir.Path("notes/"));
  EXPECT_EQ(config.notesPrefix, "/notes/");
  EXPECT_EQ(config.fault.status, 503);
  EXPECT_TRUE(config.fault.truncate);
}

TEST(ReadFeedConfig, KeepsDefaultsForAbsentKeys) {
  TempDir dir;
  // The file must exist, since the reader opens "feedFile" to check it.
  dir.Write("feed.xml", "<rss/>");
  FeedConfig config;
  std::string error;
  ASSERT_TRUE(ReadFeedConfig(Section(R"({"feedFile": "feed.xml"})"), dir.path(), &config, &error))
      << error;
  EXPECT_EQ(config.feedFile, dir.Path("feed.xml"));
  EXPECT_EQ(config.bindAddress, "127.0.0.1");
  EXPECT_EQ(config.port, 47444);
  EXPECT_EQ(config.feedPath, "/client/updates-linux.xml");
  EXPECT_EQ(config.notesPrefix, "/client/notes/");
  EXPECT_TRUE(config.notesDir.empty());
  // 0 means no fault. It can only come from the default, as the key itself accepts 100 to 599.
  EXPECT_EQ(config.fault.status, 0);
  EXPECT_FALSE(config.fault.truncate);
}

// Each section has one fault, so the expected text does not depend on which check runs first.
TEST(ReadFeedConfig, RefusesBadSectionsWithTheReason) {
  TempDir dir;
  dir.Write("feed.xml", "<rss/>");
  // A path that exists but is no folder, for "notesDir"; the folder below is the reverse case, for
  // "feedFile".
  dir.Write("plain.txt", "");
  std::filesystem::create_directory(dir.Path("folder"));
  // Members without the enclosing braces, so that a case can append its faulty key. Alone in
  // braces they would be accepted, which leaves the appended key as the only cause of a refusal.
  const std::string GOOD_FEED = R"("version": "1.1.4", "downloadUrl": "https://d.test/x")";
  struct Case {
    std::string json;
    std::string error;
  };
  // Numeric cases sit just outside the limits, such as 99 and 600 for 100 to 599. Messages that
  // name a path show it resolved, hence dir.Path in the expected text.
  const Case CASES[] = {
      {"[]", "feed: the section must be a JSON object"},
      {"{" + GOOD_FEED + R"(, "prot": 1})", "feed: unknown key \"prot\""},
      {"{" + GOOD_FEED + R"(, "port": "47444"})",
       "feed: \"port\" must be an integer from 0 to 65535"},
      {"{" + GOOD_FEED + R"(, "port": 65536})",
       "feed: \"port\" must be an integer from 0 to 65535"},
      {"{" + GOOD_FEED + R"(, "port": -1})", "feed: \"port\" must be an integer from 0 to 65535"},
      {"{" + GOOD_FEED + R"(, "port": 1.5})", "feed: \"port\" must be an integer from 0 to 65535"},
      {"{" + GOOD_FEED + R"(, "faultStatus": 99})",
       "feed: \"faultStatus\" must be an integer from 100 to 599"},
      {"{" + GOOD_FEED + R"(, "faultStatus": 600})",
       "feed: \"faultStatus\" must be an integer from 100 to 599"},
      {"{" + GOOD_FEED + R"(, "faultTruncate": "yes"})",
       "feed: \"faultTruncate\" must be true or false"},
      {R"({"version": 114, "downloadUrl": "https://d.test/x"})",
       "feed: \"version\" must be a string"},
      {"{" + GOOD_FEED + R"(, "bindAddress": ""})", "feed: \"bindAddress\" must not be empty"},
      {"{" + GOOD_FEED + R"(, "certFile": ""})", "feed: \"certFile\" must not be empty"},
      {"{}", "feed: give \"feedFile\", or \"version\" and \"downloadUrl\""},
      {R"({"version": "1.1.4"})", "feed: give \"feedFile\", or \"version\" and \"downloadUrl\""},
      {R"({"downloadUrl": "https://d.test/x", "version": ""})",
       "feed: give \"feedFile\", or \"version\" and \"downloadUrl\""},
      {R"({"feedFile": "feed.xml", "version": "1.1.4"})",
       "feed: give either \"feedFile\" or \"version\" and \"downloadUrl\" (with "
       "\"releaseNotesLink\"), not both"},
      {R"({"feedFile": "feed.xml", "releaseNotesLink": "/n.html"})",
       "feed: give either \"feedFile\" or \"version\" and \"downloadUrl\" (with "
       "\"releaseNotesLink\"), not both"},
      {R"({"feedFile": "none.xml"})",
       "feed: \"feedFile\" is not a readable file: " + dir.Path("none.xml")},
      {R"({"feedFile": "folder"})",
       "feed: \"feedFile\" is not a readable file: " + dir.Path("folder")},
      {"{" + GOOD_FEED + R"(, "releaseNotesLink": "notes.html"})",
       "feed: \"releaseNotesLink\" must be an absolute URL or start with \"/\""},
      {"{" + GOOD_FEED + R"(, "feedPath": "client/updates-linux.xml"})",
       "feed: \"feedPath\" must start with \"/\""},
      {"{" + GOOD_FEED + R"(, "notesPrefix": "/client/notes"})",
       "feed: \"notesPrefix\" must start and end with \"/\""},
      {"{" + GOOD_FEED + R"(, "notesDir": "plain.txt"})",
       "feed: \"notesDir\" is not a folder: " + dir.Path("plain.txt")},
      {"{" + GOOD_FEED + R"(, "notesDir": "none"})",
       "feed: \"notesDir\" is not a folder: " + dir.Path("none")},
      {"{" + GOOD_FEED + R"(, "publicHost": "localhost/x"})",
       "feed: \"publicHost\" must be host[:port]"},
  };
  // The expectations do not end the loop, so one run reports every failing case, each with its
  // JSON.
  for (const Case& testCase : CASES) {
    Poco::JSON::Object::Ptr section;
    // "[]" is not parsed, as Section would throw on it. The pointer stays null, which is how
    // ReadFeedConfig is told that the section is no object.
    if (testCase.json != "[]") section = Section(testCase.json);
    FeedConfig config;
    std::string error;
    EXPECT_FALSE(ReadFeedConfig(section, dir.path(), &config, &error)) << testCase.json;
    // Compares the whole text, so a second message or a missing "feed: " would fail too.
    EXPECT_EQ(error, testCase.error) << testCase.json;
    // A refused section changes nothing.
    EXPECT_EQ(config.port, FEED_DEFAULT_PORT) << testCase.json;
    // This shows that the read went into a copy: in the "faultStatus" cases "1.1.4" has already
    // been read when the bad value is met.
    EXPECT_TRUE(config.version.empty()) << testCase.json;
  }
}

}  // namespace
