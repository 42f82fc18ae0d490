// A run in direct mode against the stand-in session server: the handshake, then the channel
// threads and the wait loop, with the scripted GUI module as screens.so.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "app/Interrupt.h"
#include "app/Main.h"
#include "log/testing/LogCapture.h"
#include "net/testing/TlsTestServer.h"
#include "server/Console.h"
#include "server/RunningSession.h"
#include "server/testing/ScriptedClient.h"
#include "session/testing/InstallFolder.h"
#include "session/testing/SessionService.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DirectRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareSessionService(service_);
    for (const char* file : {"bq-all-certs.crt", "generic_client.pem"}) {
      folder_.dir().CopyIn(TestDataDir() + "/" + file, file);
    }
    folder_.dir().Write("bqcli", SERVICE_CLIENT_EXECUTABLE);
    setenv("BQ_AUDIO_SINK", ("file:" + folder_.dir().Path("sound.pcm")).c_str(), 1);
    // No agent listens there: the display stays dark, which a session survives.
    setenv("BQ_DISPLAY_AGENT", "tcp:127.0.0.1:1", 1);
    setenv("BQ_GUI_RECORD", folder_.dir().Path("gui.record").c_str(), 1);
    setenv("BQ_GUI_SCRIPT", folder_.dir().Path("no.script").c_str(), 1);
  }

  // Runs main in direct mode with a session the service issued.
  LaunchResult RunDirect(Main& main) {
    main.options.directArg = "direct";
    main.options.sessionId = service_.state().IssueSessionId("plain");
    main.launchHost = "127.0.0.1:" + std::to_string(service_.sessionPort());
    main.useProxy = false;
    main.waitLoopPeriod = std::chrono::milliseconds(50);
    return main.Run();
  }
  // Closes the first session from the server once its timestamp request has come.
  std::thread CloseWhenRunning() {
    return std::thread([this] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (service_.state().Sessions().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      if (service_.state().Sessions().empty()) return;
      if (!service_.log().WaitForLine("MSG_TIMESTAMP", std::chrono::seconds(30))) return;
      const auto sessions = service_.state().Sessions();
      if (sessions.empty()) return;  // the client ended it first
      const int n = sessions[0]->number();
      ExecuteConsoleCommand(service_.state(), "close " + std::to_string(n) + " 0 app exit");
    });
  }
  std::string Record() { return ReadAll(folder_.dir().Path("gui.record")); }

  LogCapture capture_{/*debugMode=*/true};
  TestService service_;
  InstallFolder folder_;
};

// After the handshake the channel threads run and a timestamp request goes out; the server's
// close ends the wait loop.
TEST_F(DirectRunTest, TheSessionRunsAfterTheHandshake) {
  ASSERT_TRUE(service_.Start());
  Main main;
  std::thread closer = CloseWhenRunning();
  RunDirect(main);
  closer.join();
  EXPECT_TRUE(capture_.Contains(" INFO: Server handshake process took "));
  EXPECT_TRUE(service_.log().WaitForLine("MSG_TIMESTAMP", std::chrono::seconds(1)));
  EXPECT_TRUE(capture_.Contains(" INFO: Loaded display plugin: bqdisplay\n"));
}

// A Ctrl-C of an earlier run in the same process, noted but never acted on, does not end this
// run's session; and once the session has ended, Ctrl-C has its default action again.
TEST_F(DirectRunTest, ACtrlCOfAnEarlierRunIsForgotten) {
  ASSERT_TRUE(service_.Start());
  InstallInterruptHandler();
  raise(SIGINT);
  ASSERT_TRUE(InterruptRequested());
  Main main;
  std::thread closer = CloseWhenRunning();
  RunDirect(main);
  closer.join();
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  const bool defaultAction = now.sa_handler == SIG_DFL;
  RemoveInterruptHandler();
  EXPECT_FALSE(capture_.Contains("Interrupted at the terminal"));
  EXPECT_TRUE(capture_.Contains(" INFO: ShutdownEvent signaled.  Program exiting.\n"));
  EXPECT_TRUE(defaultAction);
  EXPECT_FALSE(InterruptRequested());
}

// A failed handshake that leaves an error shows it; one that leaves none still ends the run:
// no channel thread would ever stop it.
TEST_F(DirectRunTest, AFailedHandshakeEndsTheRun) {
  const struct {
    std::string what;
    std::vector<FaultConfig> faults;
    bool upgrade;
    std::string dialog;  // "" for none
  } cases[] = {
      {"upgrade",
       {},
       true,
       "ShowErrorDialog message=\"The Brisolt client has been updated.\" environment=1 "
       "errorCode=0 detail=\"Please close and relaunch.\" clientUpdated=1"},
      {"signature unconfirmed", {{"session", "signatureValid", "drop"}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestService service;
    service.config() = service_.config();
    service.config().faults = c.faults;
    if (c.upgrade) {
      service.dir().Write("new-bqcli", "the newer client");
      service.config().upgradeFile = service.dir().Path("new-bqcli");
      service.config().upgradeTimes = 1;
    }
    ASSERT_TRUE(service.Start());
    Main main;
    main.options.directArg = "direct";
    main.options.sessionId = service.state().IssueSessionId("plain");
    main.launchHost = "127.0.0.1:" + std::to_string(service.sessionPort());
    main.useProxy = false;
    main.waitLoopPeriod = std::chrono::milliseconds(50);
    std::filesystem::remove(folder_.dir().Path("gui.record"));
    EXPECT_EQ(main.Run(), LAUNCH_EXIT);
    const std::string record = Record();
    if (c.dialog.empty()) {
      EXPECT_EQ(record.find("ShowErrorDialog"), std::string::npos) << record;
    } else {
      EXPECT_NE(record.find(c.dialog), std::string::npos) << record;
    }
  }
}

}  // namespace
