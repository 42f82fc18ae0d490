/*
 * Runs checks against a local feed server and looks at what each leaves behind: the calls on the
 * recording GUI, the callback's text in out_, the log lines and the files in the install
 * directory. A test sets the served document or a fault, starts the server and then builds the
 * checker, since the feed address needs the port. Most of the checks go through a helper with a
 * checker of its own; the tests of locking and shutdown hold theirs directly. The closing tests
 * cover the mode names and the default address without a server.
 */
#include "update/UpdateChecker.h"

#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BuildConfig.h"
#include "app/testing/RecordingGui.h"
#include "log/testing/LogCapture.h"
#include "update/testing/FeedFixture.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

// Ends in the separator because the notes path, known only at run time, is appended by Offered114.
const char OFFERED_114[] = "UpdateAvailable Brisolt Client.eng | 1.1.4 | 1.1.3.6 | ";
const char LATEST[] = "Info Software Update | You have the latest version. | 0";

// Holds everything a check reports through, so the results can still be read after the checker is
// destroyed.
class CheckerTest : public FeedFixture {
 protected:
  CheckerTest() { run_.gui = &gui_; }

  std::string Offered114() const { return OFFERED_114 + InstallDirectory() + "notes"; }
  std::string CheckLine(const std::string& serverSide) const {
    return "Update check: Client side = 1.1.3-6-g4af4c9d, Server side = " + serverSide;
  }

  LogCapture log_{/*debugMode=*/true};
  RunContext run_;
  RecordingGui gui_;
  std::ostringstream out_;
};

// A check against the feed server, which has its port only once started.
class StartedCheckerTest : public CheckerTest {
 protected:
  // The checker ends with this call, and its destructor releases the TLS set-up, so each Check
  // starts anew. The parsed feed is copied out first.
  void Check(bool interactive) {
    UpdateChecker checker(run_, FeedUrl(), out_);
    checker.CheckForUpdate(interactive, InstallDirectory());
    info_ = checker.Info();
  }
  void StartAndCheck(bool interactive) {
    StartServer();
    Check(interactive);
  }
  UpdateInfo info_;
};

TEST_F(StartedCheckerTest, NewerReleaseIsOfferedWithTheSavedNotes) {
  StartAndCheck(/*interactive=*/false);
  EXPECT_THAT(gui_.Calls(), ElementsAre(Offered114()));
  EXPECT_EQ(ReadFile(install_.Path("notes")), NOTES_TEXT);
  // Code 1 means both downloads succeeded; a negative code selects the failure line instead.
  EXPECT_EQ(out_.str(), "Completed Update check: 1\nUpdate files successfully downloaded.\n");
  EXPECT_TRUE(log_.Contains(CheckLine("1.1.4")));
  EXPECT_TRUE(log_.Contains("Showing update dialog"));
  EXPECT_TRUE(log_.Contains("Rss PATH = " + InstallDirectory() + "rss"));
  EXPECT_TRUE(
      log_.Contains("ATTENTION: Sorry for the delay - MUDownloadUpdateFiles needs to run on it's "
                    "own thread."));
  // Comparing the whole set also shows that no temporary "_tmp" sibling of either download stayed
  // behind.
  EXPECT_EQ(InstallFiles(), (std::set<std::string>{"rss", "notes"}));
}

// One feed and the reaction to it. Empty calls mean the GUI must stay silent; serverSide is the
// version text expected in the log, "N/A" when the feed is not valid.
struct OfferCase {
  const char* name;
  std::string document;
  bool interactive;
  std::vector<std::string> calls;  // what the GUI is shown ("*" stands for the 1.1.4 offer)
  const char* serverSide;
};

TEST_F(StartedCheckerTest, OffersOnlyANewerReleaseOfAValidFeed) {
  const std::string link =
      "<sparkle:releaseNotesLink>/client/notes/1.1.4.html"
      "</sparkle:releaseNotesLink>";
  // These feeds are put together by hand to control the number of enclosures and to leave the
  // version out of one.
  const std::string head =
      "<rss xmlns:sparkle=\"https://www.brisolt.test/xml-namespaces/appcast\"><channel>" + link;
  const std::string tail = "</channel></rss>";
  auto enclosure = [](const std::string& version) {
    return "<enclosure url=\"https://www.brisolt.test/get\" sparkle:version=\"" + version + "\"/>";
  };
  const OfferCase cases[] = {
      {"equal, at start",
       FeedDocument("1.1.3.6", "/client/notes/1.1.4.html"),
       false,
       {},
       "1.1.3.6"},
      {"equal, asked for",
       FeedDocument("1.1.3.6", "/client/notes/1.1.4.html"),
       true,
       {LATEST},
       "1.1.3.6"},
      {"older, asked for",
       FeedDocument("1.1.3", "/client/notes/1.1.4.html"),
       true,
       {LATEST},
       "1.1.3"},
      {"two enclosures, the newer last",
       head + enclosure("1.1.2") + enclosure("1.1.4") + tail,
       false,
       {"*"},
       "1.1.4"},
      {"two enclosures, the older last",
       head + enclosure("1.1.4") + enclosure("1.1.2") + tail,
       true,
       {LATEST},
       "1.1.2"},
      {"enclosure without sparkle:version",
       head + "<enclosure url=\"https://www.brisolt.test/get\"/>" + tail,
       true,
       {LATEST},
       "N/A"},
      {"no release notes link", FeedDocument("1.1.4", ""), false, {"*"}, "1.1.4"},
  };
  StartServer();
  for (const OfferCase& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.document);
    // A new recorder for each case keeps the calls of earlier cases out of the comparison. It is
    // declared before the checker and so outlives it.
    RecordingGui gui;
    run_.gui = &gui;
    UpdateChecker checker(run_, FeedUrl(), out_);
    checker.CheckForUpdate(c.interactive, InstallDirectory());
    std::vector<std::string> expected = c.calls;
    for (std::string& call : expected) {
      if (call == "*") call = Offered114();
    }
    EXPECT_EQ(gui.Calls(), expected);
    EXPECT_TRUE(log_.Contains(CheckLine(c.serverSide) + "\n"));
  }
}

// The feed is moved into place before its notes link is looked for, so the missing link yields
// code -3 while the stored feed can still be parsed and offered.
TEST_F(StartedCheckerTest, FeedWithoutNotesLinkReportsFailureButStillOffers) {
  Serve(FeedDocument("1.1.4", ""));
  StartAndCheck(/*interactive=*/false);
  EXPECT_EQ(out_.str(), "Completed Update check: -3\nFailure during update check.\n");
  EXPECT_THAT(gui_.Calls(), ElementsAre(Offered114()));
  // With no link there is no second download, hence no notes file.
  EXPECT_FALSE(std::filesystem::exists(install_.Path("notes")));
}

// The enclosure has no version. A feed that fails to parse and one that parses but is not valid
// take the same branch and log the same line.
TEST_F(StartedCheckerTest, InvalidFeedOffersNothingAndSaysNA) {
  Serve("<rss><channel><enclosure url=\"https://x/\"/></channel></rss>");
  StartAndCheck(/*interactive=*/false);
  EXPECT_THAT(gui_.Calls(), IsEmpty());
  EXPECT_FALSE(info_.valid);
  EXPECT_TRUE(log_.Contains("RSS file does NOT exist or it failed to load."));
  EXPECT_TRUE(log_.Contains(CheckLine("N/A")));
  EXPECT_TRUE(log_.Contains("No need to show update dialog"));
}

// A failed download leaves the feed of an earlier check, which is read in its place.
TEST_F(StartedCheckerTest, RefusedFeedLeavesTheOldOneWhichIsStillRead) {
  // A status other than 200 ends the download with code -2 before anything is written, so the rss
  // file stored below stays byte for byte as it was.
  config_.fault.status = 404;
  // Version 1.1.5 tells the old feed apart from the 1.1.4 used elsewhere. Its notes link is not
  // followed, because a failed feed download returns before links are read.
  const std::string old = FeedDocument("1.1.5", "https://localhost:1/notes.html");
  install_.Write("rss", old);
  StartAndCheck(/*interactive=*/false);
  EXPECT_EQ(out_.str(), "Completed Update check: -2\nFailure during update check.\n");
  EXPECT_EQ(ReadFile(install_.Path("rss")), old);
  EXPECT_EQ(InstallFiles(), std::set<std::string>{"rss"});
  EXPECT_THAT(gui_.Calls(), ElementsAre(std::string("UpdateAvailable Brisolt Client.eng | 1.1.5 | "
                                                    "1.1.3.6 | ") +
                                        InstallDirectory() + "notes"));
}

TEST_F(StartedCheckerTest, FeedCutOffHalfwayLeavesTheOldOne) {
  // The body is collected in memory and stored only when complete, so a cut answer never reaches
  // the rss file.
  config_.fault.truncate = true;
  // The old feed names the client's own version; equal is not newer, so the interactive check
  // answers with the latest-version notice.
  const std::string old = FeedDocument("1.1.3.6", "https://localhost:1/notes.html");
  install_.Write("rss", old);
  StartAndCheck(/*interactive=*/true);
  EXPECT_EQ(ReadFile(install_.Path("rss")), old);
  EXPECT_EQ(InstallFiles(), std::set<std::string>{"rss"});
  EXPECT_THAT(gui_.Calls(), ElementsAre(LATEST));
  EXPECT_TRUE(log_.Contains(CheckLine("1.1.3.6")));
}

// With a 500 answer and no rss file from an earlier check there is nothing to parse, and the
// logged server version falls back to "N/A".
TEST_F(StartedCheckerTest, NoFeedAtAllSaysNA) {
  config_.fault.status = 500;
  StartAndCheck(/*interactive=*/true);
  EXPECT_THAT(gui_.Calls(), ElementsAre(LATEST));
  EXPECT_TRUE(log_.Contains(CheckLine("N/A")));
}

// The server presents a certificate from another CA. The transfer itself fails, giving code -1
// rather than the -2 of a bad status, and no file is left for the parser to read.
TEST_F(StartedCheckerTest, UntrustedServerIsNotBelieved) {
  config_.certFile = TestDataPath("other-ca-server.crt");
  config_.keyFile = TestDataPath("other-ca-server.key");
  StartAndCheck(/*interactive=*/false);
  EXPECT_EQ(out_.str(), "Completed Update check: -1\nFailure during update check.\n");
  EXPECT_THAT(gui_.Calls(), IsEmpty());
  EXPECT_THAT(InstallFiles(), IsEmpty());
}

// The feed's document type names an external DTD, an external parameter entity and an
// external entity, all on the feed server itself: the server must see no request for any of
// them. A feed that uses the external entity is refused; one that only declares it is read.
TEST_F(StartedCheckerTest, ExternalEntitiesOfTheFeedAreNotFetched) {
  StartServer();
  const std::string doctype =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE rss SYSTEM \"" +
      Url("/client/notes/doctype.dtd") +
      "\" [\n"
      "<!ENTITY remote SYSTEM \"" +
      Url("/client/notes/entity.txt") +
      "\">\n"
      "<!ENTITY % param SYSTEM \"" +
      Url("/client/notes/param.dtd") +
      "\">\n"
      "%param;\n"
      "]>\n";
  const std::string body = FeedDocument("1.1.4", "/client/notes/1.1.4.html");
  // Cuts off whatever precedes the root element, since the doctype above brings its own XML
  // declaration and a document may have just one, at its very start.
  const std::string rss = body.substr(body.find("<rss"));
  // The 6 is the length of "<item>", so the title becomes the item's first child. The insert works
  // on a copy, leaving rss unchanged for the other case.
  const std::string usesEntity =
      doctype + std::string(rss).insert(rss.find("<item>") + 6, "<title>&remote;</title>");
  struct EntityCase {
    const char* name;
    std::string document;
    const char* serverSide;
  };
  const EntityCase cases[] = {
      {"declared only", doctype + rss, "1.1.4"},
      {"used in the text", usesEntity, "N/A"},
  };
  // The second document replaces the rss file left by the first before it is parsed, so its "N/A"
  // comes from refusing the entity, not from a failed download.
  for (const EntityCase& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.document);
    Check(/*interactive=*/false);
    EXPECT_TRUE(log_.Contains(CheckLine(c.serverSide) + "\n"));
  }
  const std::string log = StopAndReadLog();
  // Finding the feed's own request proves that the server log records requests; without that, the
  // three absences below would show nothing.
  EXPECT_THAT(log, HasSubstr("GET /client/updates-linux.xml 200"));
  EXPECT_THAT(log, Not(HasSubstr("entity.txt")));
  EXPECT_THAT(log, Not(HasSubstr("param.dtd")));
  EXPECT_THAT(log, Not(HasSubstr("doctype.dtd")));
}

// Both threads share one checker, whose mutex makes the second check wait for the whole of the
// first. Either may go first, as both must end in the same offer and the same files.
TEST_F(StartedCheckerTest, ChecksAtOnceRunOneAfterTheOther) {
  StartServer();
  UpdateChecker checker(run_, FeedUrl(), out_);
  std::thread other([&] { checker.CheckForUpdate(/*interactive=*/false, InstallDirectory()); });
  checker.CheckForUpdate(/*interactive=*/false, InstallDirectory());
  // Joined before the results are read, so no check is still writing to them.
  other.join();
  EXPECT_THAT(gui_.Calls(), ElementsAre(Offered114(), Offered114()));
  EXPECT_EQ(ReadFile(install_.Path("notes")), NOTES_TEXT);
  EXPECT_EQ(InstallFiles(), (std::set<std::string>{"rss", "notes"}));
}

// Interactive, so a check that did run would show something. The absent GET shows that it stops
// before the network, and the destructor's second Shutdown finds the checker already closed.
TEST_F(StartedCheckerTest, NoCheckAfterShutdown) {
  StartServer();
  UpdateChecker checker(run_, FeedUrl(), out_);
  checker.Shutdown();
  checker.CheckForUpdate(/*interactive=*/true, InstallDirectory());
  EXPECT_THAT(gui_.Calls(), IsEmpty());
  EXPECT_THAT(StopAndReadLog(), Not(HasSubstr("GET")));
}

// The feed offers 1.1.4, so the check reaches the offer branch with a null GUI: it must log its
// comparison as usual and skip the call.
TEST_F(CheckerTest, WithoutGuiNothingIsShown) {
  run_.gui = nullptr;
  StartServer();
  UpdateChecker checker(run_, FeedUrl(), out_);
  checker.CheckForUpdate(/*interactive=*/true, InstallDirectory());
  EXPECT_TRUE(log_.Contains(CheckLine("1.1.4")));
  EXPECT_THAT(gui_.Calls(), IsEmpty());
}

struct ControlCase {
  const char* value;
  int32_t mode;
};

TEST(UpdateControlFromText, NamesTheModes) {
  // "Remote" and "none " pin down that neither letter case nor trailing blanks are forgiven.
  const ControlCase cases[] = {
      {nullptr, UPDATE_CONTROL_CLIENT},  {"client", UPDATE_CONTROL_CLIENT},
      {"", UPDATE_CONTROL_CLIENT},       {"Remote", UPDATE_CONTROL_CLIENT},
      {"none ", UPDATE_CONTROL_CLIENT},  {"anything", UPDATE_CONTROL_CLIENT},
      {"remote", UPDATE_CONTROL_REMOTE}, {"none", UPDATE_CONTROL_NONE},
  };
  for (const ControlCase& c : cases) {
    // The null case needs a label of its own, as a null pointer cannot serve as the trace text.
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(UpdateControlFromText(c.value), c.mode);
  }
}

// The expected host comes from the same build macro, so this checks the scheme and path whatever
// host the build names.
TEST(UpdateFeedUrl, IsTheBuildsUpdateHost) {
  EXPECT_EQ(DefaultUpdateFeedUrl(),
            std::string("https://") + BQ_UPDATE_HOST + "/client/updates-linux.xml");
}

}  // namespace
