#include "update/UpdateDownload.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
