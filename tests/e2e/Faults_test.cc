// The fault table: bqserver misbehaves on purpose (its configured faults, its console) at each
// point of the launch and session conversations. Whatever happens, the client ends by itself
// with the error the user is meant to see, replaces no file by a partial one, leaves no
// temporary file, and leaves no process behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "media/testing/EchoAgent.h"
#include "tests/e2e/support/E2eTest.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr char INTERRUPTED[] =
    "message=\"Your connection to Brisolt was interrupted.\" environment=1 errorCode=0 "
    "detail=\"Please try logging in again.\"";

struct FaultCase {
  const char* name;
  std::string conversation;  // "launch" or "session"
  std::string step;          // empty for dropAfter
  std::string action;
  int after;           // for dropAfter: the count of messages the server receives first
  std::string dialog;  // the one error dialog shown (after "ShowErrorDialog "); empty: none
};

// gtest names a case by its name, not by its bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultTest : public E2eTest, public ::testing::WithParamInterface<FaultCase> {};

// At launch the server keeps a newer copy of one of the client's files (in the session the
// plug-ins are repaired): a repair that fails must leave the older copy whole.
TEST_P(FaultTest, TheClientEndsWithItsErrorAndLosesNothing) {
  const FaultCase& c = GetParam();
  client_->dir().Write("readme.txt", "the older notes\n");
  if (c.conversation == "launch") {
    service_->dir().Write("client-files/readme.txt", std::string(200000, 'n'));
  } else {
    service_->dir().Write("client-files/readme.txt", "the older notes\n");
  }
  if (c.action == "dropAfter") {
    service_->AddFault(c.conversation, "", c.action, "after", c.after);
  } else {
    service_->AddFault(c.conversation, c.step, c.action);
  }
  StartService();
  StartClient("user: plain\nerror_result: exit\n");
  ExpectClientEnds();

  const std::string record = client_->Record();
  EXPECT_EQ(record.find("ShowErrorDialog"), record.rfind("ShowErrorDialog")) << record;
  if (c.dialog.empty()) {
    EXPECT_EQ(record.find("ShowErrorDialog"), std::string::npos) << record;
    EXPECT_NE(client_->SessionLog().find(" ERROR: Failed to establish session.  Exiting.\n"),
              std::string::npos);
  } else {
    EXPECT_NE(record.find("ShowErrorDialog " + c.dialog + " -> exit"), std::string::npos) << record;
  }
  const std::string notes = ReadWholeFile(client_->Path("readme.txt"));
  EXPECT_TRUE(notes == "the older notes\n" || notes == std::string(200000, 'n'))
      << "readme.txt holds " << notes.size() << " bytes";
  EXPECT_EQ(ReadWholeFile(client_->Path("bqcli")), ReadWholeFile(BuiltClientPaths().bqcli));
  EXPECT_TRUE(client_->TemporaryFiles().empty());
  EXPECT_NE(client_->SessionLog().find(" INFO: Shutting down the logger.\n"), std::string::npos);
}

// The dialogs of Parts 4.2 and 4.3 where the conversation breaks off.
const std::string NO_MANIFEST =
    "message=\"Did not receive file manifest reply from server.\" environment=1 errorCode=0 "
    "detail=\"Session aborted.\" clientUpdated=0";
const std::string DISCONNECTED =
    "message=\"Disconnected\" environment=1 errorCode=0 detail=\"Your Brisolt session has been "
    "disconnected.\" clientUpdated=0";
const std::string UPDATED =
    "message=\"The Brisolt client has been updated.\" environment=1 errorCode=0 detail=\"Please "
    "close and relaunch.\" clientUpdated=1";
const std::string NO_AUTH_STATUS =
    "message=\"Connection failure getting authorization status.\" environment=1 errorCode=0 "
    "detail=\"Connection failed.\" clientUpdated=0";

INSTANTIATE_TEST_SUITE_P(
    Table, FaultTest,
    ::testing::Values(
        // Launch: LauncherAuth, MachineFactors, the two file signatures, the installed copy's.
        FaultCase{"LaunchDropAfter1", "launch", "", "dropAfter", 1, NO_MANIFEST},
        FaultCase{"LaunchDropAfter2", "launch", "", "dropAfter", 2, NO_MANIFEST},
        FaultCase{"LaunchDropAfter3", "launch", "", "dropAfter", 3, DISCONNECTED},
        FaultCase{"LaunchDropAfter4", "launch", "", "dropAfter", 4, DISCONNECTED},
        FaultCase{"LaunchDropAfter5", "launch", "", "dropAfter", 5, UPDATED},
        FaultCase{"LaunchTruncatedFrame", "launch", "manifest", "truncated", 0, NO_MANIFEST},
        FaultCase{"LaunchHugeFrame", "launch", "manifest", "huge", 0, NO_MANIFEST},
        FaultCase{"LaunchFileTransferCutShort", "launch", "fileTransfer", "truncated", 0,
                  DISCONNECTED},
        // Session: ClientVersionAuth, ClientSignature (its loss leaves no error of its own: the
        // login ends without a session and without a dialog), then capabilities, factors, log
        // lines and the plug-ins' signatures.
        FaultCase{"SessionDropAfter1", "session", "", "dropAfter", 1, NO_AUTH_STATUS},
        FaultCase{"SessionDropAfter2", "session", "", "dropAfter", 2, ""},
        FaultCase{"SessionDropAfter3", "session", "", "dropAfter", 3, NO_MANIFEST},
        FaultCase{"SessionDropAfter4", "session", "", "dropAfter", 4, NO_MANIFEST},
        FaultCase{"SessionDropAfter5", "session", "", "dropAfter", 5, DISCONNECTED},
        FaultCase{"SessionDropAfter6", "session", "", "dropAfter", 6, DISCONNECTED},
        FaultCase{"SessionDropAfter7", "session", "", "dropAfter", 7, UPDATED},
        FaultCase{"SessionTruncatedFrame", "session", "manifest", "truncated", 0, NO_MANIFEST},
        FaultCase{"SessionFileTransferCutShort", "session", "fileTransfer", "truncated", 0,
                  DISCONNECTED},
        FaultCase{"SessionHugeFrame", "session", "running", "huge", 0,
                  std::string(INTERRUPTED) + " clientUpdated=0"}),
    CaseName());

// Faults of a running session that touch the local disk or the plug-ins.
class RunningFaultTest : public E2eTest {
 protected:
  // Offers a file of size bytes for download to save_path Downloads/big.bin.
  void OfferDownload(size_t size) {
    service_->dir().Write("downloads/big.bin", std::string(size, 'd'));
    ASSERT_EQ(service_->Console("download " + session_ + " big.bin"), "ok download 1 offered");
  }
  std::string Target() const { return client_->Path("Downloads/big.bin"); }
};

// The connection ends with half of a download sent: no file, no temporary file.
TEST_F(RunningFaultTest, ADownloadCutShort) {
  service_->AddFault("session", "downloadMiddle", "drop");
  fs::create_directory(client_->Path("Downloads"));
  StartRunningSession({}, "save_path: " + Target() + "\nerror_result: exit\n");
  OfferDownload(4 << 20);
  ExpectClientEnds();
  EXPECT_FALSE(fs::exists(Target()));
  EXPECT_TRUE(client_->TemporaryFiles().empty());
  EXPECT_NE(client_->Record().find(std::string("ShowErrorDialog ") + INTERRUPTED),
            std::string::npos)
      << client_->Record();
}

// The server falls silent halfway through a download and keeps the connection open. A running
// session's reads have no time limit, so the session waits; the person ending it with Ctrl-C
// gets out at once, and the half download leaves no file and no temporary file.
TEST_F(RunningFaultTest, TheServerFallsSilentMidDownload) {
  service_->AddFault("session", "downloadMiddle", "silent");
  fs::create_directory(client_->Path("Downloads"));
  StartRunningSession({}, "save_path: " + Target() + "\nerror_result: exit\n");
  OfferDownload(4 << 20);
  ASSERT_TRUE(service_->process().WaitForOutput("fault at step downloadMiddle: silent",
                                                std::chrono::seconds(30)))
      << Seen();
  ASSERT_TRUE(client_->process().running());
  ASSERT_EQ(kill(client_->process().pid(), SIGINT), 0);
  ExpectClientEnds(seconds(20));
  EXPECT_NE(client_->SessionLog().find(" INFO: Interrupted at the terminal: ending the session.\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(Target()));
  EXPECT_TRUE(client_->TemporaryFiles().empty());
}

// The disk refuses the write (a file-size limit on the client): the user is told in a notice,
// an older file of that name stays as it was, nothing temporary is left, and the session runs
// on.
TEST_F(RunningFaultTest, ADiskThatRefusesTheWrite) {
  fs::create_directory(client_->Path("Downloads"));
  client_->dir().Write("Downloads/big.bin", "the older file\n");
  StartService();
  // Above the plug-ins the session installs, below the download.
  StartClient("user: plain\nsave_path: " + Target() + "\nerror_result: exit\n", {}, 3 << 20);
  session_ = std::to_string(service_->WaitForSession(1, seconds(60)));
  ASSERT_NE(session_, "0");
  OfferDownload(8 << 20);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return client_->Record().find("ShowInfo title=\"Download failed\" text=\"The file " +
                                      Target() + " could not be saved.") != std::string::npos;
      },
      seconds(60)))
      << client_->Record();
  EXPECT_TRUE(client_->process().running());
  ASSERT_EQ(service_->Console("close " + session_ + " 0"), "ok close sent");
  ExpectClientEnds();
  EXPECT_EQ(client_->Record().find("ShowErrorDialog"), std::string::npos) << client_->Record();
  EXPECT_EQ(ReadWholeFile(Target()), "the older file\n");
  EXPECT_TRUE(client_->TemporaryFiles().empty());
}

// The server ends a download short and keeps the session: only that download is lost. The
// person gets a notice, the server a cancel; the next download is saved whole and noticed.
TEST_F(RunningFaultTest, ADownloadEndedShortCostsOnlyThatDownload) {
  service_->AddFault("session", "downloadMiddle", "endShort");
  fs::create_directory(client_->Path("Downloads"));
  const std::string hello = client_->Path("Downloads/hello.txt");
  StartRunningSession({}, "save_path: " + Target() + "\nsave_path: " + hello +
                              "\nerror_result: exit\n");
  OfferDownload(50000);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return client_->Record().find("ShowInfo title=\"Download failed\" text=\"The file " +
                                      Target() + " could not be saved. File transfer 1 for " +
                                      Target() + " ended after ") != std::string::npos;
      },
      seconds(60)))
      << client_->Record();
  EXPECT_TRUE(WaitUntil([&] { return service_->Saw(true, "MSG_FILE_TRANSFER_CANCEL"); },
                        seconds(30)));
  EXPECT_NE(client_->SessionLog().find(" bytes.  The incomplete file is not kept.\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(Target()));

  service_->dir().Write("downloads/hello.txt", "hello\n");
  ASSERT_EQ(service_->Console("download " + session_ + " hello.txt"), "ok download 2 offered");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return client_->Record().find("ShowInfo title=\"Download finished\" text=\"The file " +
                                      hello + " has been saved.\"") != std::string::npos;
      },
      seconds(60)))
      << client_->Record();
  EXPECT_EQ(ReadWholeFile(hello), "hello\n");
  EXPECT_TRUE(client_->process().running());
  ASSERT_EQ(service_->Console("close " + session_ + " 0"), "ok close sent");
  ExpectClientEnds();
  EXPECT_EQ(client_->Record().find("ShowErrorDialog"), std::string::npos) << client_->Record();
  EXPECT_TRUE(client_->TemporaryFiles().empty());
}

// The display agent goes away mid-session: the primary display ends and with it the session.
TEST_F(RunningFaultTest, TheDisplayAgentStops) {
  EchoAgent agent;
  ASSERT_GT(agent.port(), 0);
  StartRunningSession({"BQ_DISPLAY_AGENT=tcp:127.0.0.1:" + std::to_string(agent.port())},
                      "error_result: exit\n");
  ASSERT_TRUE(WaitUntil([&] { return agent.Connections() >= 1; }, seconds(30)));
  agent.CloseAll();
  ExpectClientEnds();
  EXPECT_EQ(client_->Record().find("ShowErrorDialog"), std::string::npos) << client_->Record();
}

// The audio player stops after a little sound: the session ends with the audio's text.
TEST_F(RunningFaultTest, TheAudioPlayerStops) {
  StartRunningSession({"BQ_AUDIO_SINK=exec:head -c 20000"}, "error_result: exit\n");
  ExpectClientEnds();
  EXPECT_NE(client_->Record().find("ShowErrorDialog message=\"Audio has been disconnected.\" "
                                   "environment=1 errorCode=0 detail=\"Your Brisolt session has "
                                   "ended.\""),
            std::string::npos)
      << client_->Record();
}

}  // namespace
