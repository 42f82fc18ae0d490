// A dead network path: at a chosen moment every packet of the session's connection is dropped,
// both ways, while the stand-in keeps its socket open and silent (no FIN, no RST: a laptop off
// its Wi-Fi, a router that forgot the connection). The client notices by itself through TCP
// keepalive and the user timeout, here set small, and ends the session as a lost connection:
// the dialog, no partial download, no process left. A quiet session on a sound network stays.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "tests/e2e/support/E2eTest.h"
#include "tests/e2e/support/PacketFilter.h"
#include "tests/e2e/support/PrivateNetwork.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr uint16_t LAUNCH_PORT = 47443;
constexpr uint16_t SESSION_PORT = 47445;
// A dead path is noticed 2 + 3 x 1 = 5 s after the last byte from the server, and data left
// unacknowledged fails the connection after 5 s.
const std::vector<std::string> QUICK_WATCH = {"BQ_KEEPALIVE_IDLE=2", "BQ_KEEPALIVE_INTERVAL=1",
                                              "BQ_KEEPALIVE_COUNT=3", "BQ_TCP_USER_TIMEOUT=5"};
constexpr seconds NOTICED_WITHIN{5};
// Generous for a loaded machine and the sanitizer builds: the client must end by itself.
constexpr seconds MARGIN{40};

constexpr char INTERRUPTED[] =
    "ShowErrorDialog message=\"Your connection to Brisolt was interrupted.\" environment=1 "
    "errorCode=0 detail=\"Please try logging in again.\" clientUpdated=0 -> exit";

class DeadPathTest : public E2eTest {
 protected:
  void SetUp() override {
    if (!InPrivateNetwork()) {
      GTEST_SKIP() << "no network namespace of our own: dropping packets would touch others";
    }
  }

  void CutTheCable() {
    std::string error;
    ASSERT_TRUE(filter_.Cut(SESSION_PORT, &error)) << error;
    cutAt_ = std::chrono::steady_clock::now();
  }

  // The client ends by itself after the cut with the lost-connection dialog and the lines of
  // the side that noticed; prints how long it took.
  void ExpectTheLostConnectionPath() {
    ASSERT_TRUE(client_->Wait(NOTICED_WITHIN + MARGIN))
        << "the client did not notice the dead path within "
        << (NOTICED_WITHIN + MARGIN).count() << " s";
    PrintMeasured();
    EXPECT_EQ(client_->process().exitStatus(), 0);
    const std::string record = client_->Record();
    EXPECT_NE(record.find(INTERRUPTED), std::string::npos) << record;
    EXPECT_EQ(record.find("ShowErrorDialog"), record.rfind("ShowErrorDialog")) << record;
    const std::string log = client_->SessionLog();
    const bool receiveSaw =
        log.find(" INFO: SSL connection has disconnected, SSL receive thread exiting.\n") !=
        std::string::npos;
    const bool sendSaw = log.find(" ERROR: Failed to write a message to the SSL connection.  "
                                  "Thread exiting.\n") != std::string::npos;
    EXPECT_TRUE(receiveSaw || sendSaw) << log;
    EXPECT_NE(log.find(" INFO: Shutting down the logger.\n"), std::string::npos) << log;
    EXPECT_TRUE(client_->TemporaryFiles().empty());
  }

  void PrintMeasured() const {
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - cutAt_).count();
    std::cout << "[ measured ] " << ::testing::UnitTest::GetInstance()->current_test_info()->name()
              << ": " << took << " s from the cut to the end of the client" << std::endl;
  }

  PacketFilter filter_;
  std::chrono::steady_clock::time_point cutAt_;
};

// A running session with display traffic (display 1 generates frames).
TEST_F(DeadPathTest, ARunningSessionNoticesTheDeadPath) {
  StartRunningSession(QUICK_WATCH, "error_result: exit\n");
  CutTheCable();
  ExpectTheLostConnectionPath();
}

// Halfway through a download, the server pausing before the rest: the half is not kept.
TEST_F(DeadPathTest, AHalfDownloadIsNotKept) {
  service_->AddFault("session", "downloadMiddle", "delay", "ms", 600000);
  fs::create_directory(client_->Path("Downloads"));
  const std::string target = client_->Path("Downloads/big.bin");
  StartRunningSession(QUICK_WATCH, "save_path: " + target + "\nerror_result: exit\n");
  service_->dir().Write("downloads/big.bin", std::string(4 << 20, 'd'));
  ASSERT_EQ(service_->Console("download " + session_ + " big.bin"), "ok download 1 offered");
  ASSERT_TRUE(service_->process().WaitForOutput("fault at step downloadMiddle: delay", seconds(30)))
      << Seen();
  CutTheCable();
  ExpectTheLostConnectionPath();
  EXPECT_FALSE(fs::exists(target));
}

// Halfway through an upload: the client's chunks go unacknowledged and the user timeout ends
// the connection; the upload is abandoned.
TEST_F(DeadPathTest, AnUploadIsAbandoned) {
  const std::string source = client_->Path("outgoing.bin");
  client_->dir().Write("outgoing.bin", std::string(64 << 20, 'u'));
  StartRunningSession(QUICK_WATCH, "open_path: " + source + "\nerror_result: exit\n");
  ASSERT_EQ(service_->Console("upload " + session_), "ok upload 1 requested");
  const std::string stored = service_->dir().Path("uploads/1-outgoing.bin");
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code error;
        return fs::file_size(stored, error) > (256u << 10) && !error;
      },
      seconds(60)))
      << Seen();
  CutTheCable();
  ExpectTheLostConnectionPath();
  EXPECT_LT(fs::file_size(stored), fs::file_size(source));
  EXPECT_EQ(client_->SessionLog().find("All upload data queued for file"), std::string::npos);
}

// During the second stage's pause, with the progress window still up: the pause ends with the
// session.
TEST_F(DeadPathTest, TheSecondStagesPauseEndsWithTheSession) {
  StartService();
  StartClient("user: plain\nerror_result: exit\n", QUICK_WATCH);
  ASSERT_NE(service_->WaitForSession(1, seconds(60)), 0) << Seen();
  CutTheCable();
  // The window closes only at the end of the pause, 12 s after the session started.
  EXPECT_EQ(client_->Record().find("HideProgress"), std::string::npos) << client_->Record();
  ExpectTheLostConnectionPath();
}

// The login's wait for the launcher manifest, after the TLS handshake, with the launch server
// pausing: the dead path ends the login with the manifest's error.
TEST_F(DeadPathTest, TheLoginsWaitNoticesTheDeadPath) {
  service_->AddFault("launch", "manifest", "delay", "ms", 600000);
  StartService();
  StartClient("user: plain\nerror_result: exit\n", QUICK_WATCH);
  ASSERT_TRUE(service_->process().WaitForOutput("fault at step manifest: delay", seconds(60)))
      << Seen();
  std::string error;
  ASSERT_TRUE(filter_.Cut(LAUNCH_PORT, &error)) << error;
  cutAt_ = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_->Wait(NOTICED_WITHIN + MARGIN)) << "the login did not notice the dead path";
  PrintMeasured();
  EXPECT_EQ(client_->process().exitStatus(), 0);
  const std::string record = client_->Record();
  EXPECT_NE(record.find("ShowErrorDialog message=\"Did not receive file manifest reply from "
                        "server.\" environment=1 errorCode=0 detail=\"Session aborted.\""),
            std::string::npos)
      << record;
  EXPECT_TRUE(client_->TemporaryFiles().empty());
}

// A quiet session on a sound network outlives the figures many times over: the server's
// kernel answers every probe. Then it closes as usual.
TEST_F(DeadPathTest, AQuietSessionOnASoundNetworkStays) {
  Poco::JSON::Object::Ptr session = service_->Section("session");
  Poco::JSON::Object::Ptr displays(new Poco::JSON::Object);
  displays->set("0", "echo");
  session->set("displays", displays);
  session->set("audio", "");
  StartRunningSession(QUICK_WATCH, "error_result: exit\n");
  // Three times what a dead path takes to be noticed, with nothing to send but the heartbeat.
  std::this_thread::sleep_for(3 * NOTICED_WITHIN);
  ASSERT_TRUE(client_->process().running()) << Seen();
  EXPECT_EQ(client_->Record().find("ShowErrorDialog"), std::string::npos) << client_->Record();
  EXPECT_EQ(service_->Console("close " + session_ + " 0"), "ok close sent");
  ExpectClientEnds();
}

}  // namespace
