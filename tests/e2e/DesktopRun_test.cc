// The built client on a desktop: screens.so finds a display (a virtual X server of the test's
// own) and shows its desktop windows; xdotool plays the person at the keyboard, against the
// stand-in service on the launch host of the build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <thread>

#include "BuildConfig.h"
#include "app/testing/LaunchPort.h"
#include "gui/testing/XServer.h"
#include "net/testing/TempDir.h"
#include "net/testing/TlsTestServer.h"
#include "server/Console.h"
#include "server/testing/LoginUsers.h"
#include "server/testing/ScriptedClient.h"
#include "tests/e2e/ClientProcess.h"
#include "tests/e2e/LoginService.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

bool Installed(const char* program) {
  return RunProgram({"sh", "-c", std::string("command -v ") + program + " >/dev/null"}) == 0;
}

class DesktopRunTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "xdotool", "timeout"}) {
      if (!Installed(program)) GTEST_SKIP() << program << " is not installed: no X server test";
    }
    port_ = LoopbackLaunchPort();
    if (port_ == 0) GTEST_SKIP() << "the launch host " << BQ_LAUNCH_HOST << " is not on loopback";
    x_ = std::make_unique<XServer>();
    if (x_->display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    // screens.so decides by the display alone, as on a person's desktop.
    unsetenv("BQ_GUI");
    unsetenv("WAYLAND_DISPLAY");
    setenv("NO_AT_BRIDGE", "1", 1);            // no accessibility bus on the virtual server
    setenv("GSETTINGS_BACKEND", "memory", 1);  // nothing written to the person's settings

    fs::copy_file(BQCLI_PATH, install_.Path("bqcli"));
    fs::permissions(install_.Path("bqcli"), fs::perms::owner_all);
    for (const char* file : {"bq-all-certs.crt", "generic_client.pem"}) {
      install_.CopyIn(TestDataPath(file), file);
    }
    // screens.so looks for the desktop windows in its own folder.
    fs::create_symlink(TERMINAL_MODULE_PATH, modules_.Path("screens.so"));
    fs::create_symlink(DESKTOP_MODULE_PATH, modules_.Path("screens_gtk.so"));

    ConfigureLoginService(service_, port_);
    ASSERT_TRUE(StartLoginService(service_));
  }

  void TearDown() override {
    // A picture of the screen as it was, in the test's folder.
    if (HasFailure() && x_ != nullptr && Installed("import")) {
      fs::create_directories("desktop-failures");
      const std::string picture = std::string("desktop-failures/") +
                                  testing::UnitTest::GetInstance()->current_test_info()->name() +
                                  ".png";
      XServer::Photograph("root", picture);
      std::cerr << "The screen is kept in " << picture << "\n";
    }
    if (client_.joinable()) client_.join();
    // What the client said (a sanitizer's report among it) is the first clue to a failure.
    if (HasFailure()) std::cerr << "bqcli's output:\n" << result_.output << "\n";
  }

  // The sanitizer options the environment gives, with the suppressions for GTK's own
  // libraries, for a client built with the sanitizers (others ignore them).
  static std::vector<std::string> SanitizerOptions() {
    const auto given = [](const char* name) {
      const char* value = std::getenv(name);
      return std::string(name) + "=" + (value != nullptr ? std::string(value) + ":" : "");
    };
    return {given("TSAN_OPTIONS") + "suppressions=" GTK_TSAN_SUPPRESSIONS,
            given("LSAN_OPTIONS") + "suppressions=" GTK_LSAN_SUPPRESSIONS,
            given("ASAN_OPTIONS") + "fast_unwind_on_malloc=0"};
  }

  void StartClient() {
    std::vector<std::string> environment = {
        "LD_LIBRARY_PATH=" + modules_.path(), "HOME=" + install_.path(),
        // No start-up update check: the update port is not this test's.
        "BQ_UPDATE_CONTROL=none", QuietDisplayAgent(DISPLAY_TEST_AGENT)};
    for (const std::string& option : SanitizerOptions()) environment.push_back(option);
    clientEnded_ = false;
    client_ = std::thread([this, environment] {
      result_ = RunProcess(install_.Path("bqcli"), {}, install_.path(), environment, 180);
      clientEnded_ = true;
    });
  }

  ProcessResult AwaitClient() {
    client_.join();
    return result_;
  }

  // Waits until the client shows a window with exactly this title, gives it the keyboard and
  // returns its id; empty when the client ended first or no such window came. The limit is
  // generous for the sanitizer builds on a busy machine; a client that ends stops the wait.
  std::string FocusClientWindow(const std::string& title) {
    const auto deadline = Clock::now() + seconds(120);
    while (!clientEnded_ && Clock::now() < deadline) {
      std::string ids;
      RunProgram({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, &ids);
      const std::string id = ids.substr(0, ids.find('\n'));
      if (!id.empty() && XServer::Xdo({"windowfocus", "--sync", id})) return id;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }

  bool WaitForSessionLog(const std::string& text, seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (ReadFile(install_.Path("session.log")).find(text) == std::string::npos) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // The number the console gives the running session of user.
  std::string SessionNumber(const std::string& user) {
    std::smatch match;
    const std::string sessions = ExecuteConsoleCommand(service_.state(), "sessions");
    const std::regex pattern("\\[([0-9]+) user " + user + ",");
    return std::regex_search(sessions, match, pattern) ? match[1].str() : "";
  }

  uint16_t port_ = 0;
  std::unique_ptr<XServer> x_;
  TempDir install_;
  TempDir modules_;
  TestService service_;
  std::thread client_;
  ProcessResult result_;  // written by client_ before it sets clientEnded_
  std::atomic<bool> clientEnded_{false};
};

// Log in as demo, take the first way for the one-time code, type it, watch the progress window
// and the running session; the operator closes it from the console and the person quits at the
// error window that says why.
TEST_F(DesktopRunTest, LoginCodeProgressAndASessionClosedFromTheConsole) {
  StartClient();
  ASSERT_NE(FocusClientWindow("Log in - Brisolt"), "");
  XServer::Xdo({"type", "--delay", "20", "demo"});
  XServer::Xdo({"key", "Return"});

  const std::string choice = FocusClientWindow("One-time code - Brisolt");
  ASSERT_NE(choice, "");
  XServer::Xdo({"key", "Return"});
  ASSERT_TRUE(XServer::WaitWindowGone("One-time code - Brisolt", choice));
  ASSERT_NE(FocusClientWindow("One-time code - Brisolt"), "");
  XServer::Xdo({"type", "--delay", "20", "246810"});
  XServer::Xdo({"key", "Return"});

  // The second stage runs behind the progress window, which steps aside once the page shows
  // (on loopback that may be too brief to be seen at all) and is gone when the login ends.
  ASSERT_TRUE(WaitForSessionLog(" INFO: GetNewSessionID returned LAUNCH_SUCCESS\n", seconds(90)))
      << ReadFile(install_.Path("session.log"));
  EXPECT_FALSE(XServer::WindowShown("Connecting - Brisolt"));

  const std::string number = SessionNumber("demo");
  ASSERT_NE(number, "") << ExecuteConsoleCommand(service_.state(), "sessions");
  EXPECT_EQ(ExecuteConsoleCommand(service_.state(), "close " + number + " 0 Closed by <b>ops</b>"),
            "ok close sent");
  ASSERT_NE(FocusClientWindow("Error - Brisolt"), "");
  XServer::Xdo({"key", "alt+q"});

  const ProcessResult r = AwaitClient();
  EXPECT_EQ(r.exitStatus, 0) << r.output;
  const std::string log = ReadFile(install_.Path("session.log"));
  EXPECT_NE(log.find(" STATUS: [9/9]Brisolt Secure Remote Browser Launching in a Separate "
                     "Window.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" STATUS: Server has requested termination of session: 0 - Closed by "
                     "<b>ops</b>\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" INFO: Communication Statistics:\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("246810"), std::string::npos);
  // The desktop windows were shown, not the terminal's prompts.
  EXPECT_EQ(r.output.find("Desktop windows unavailable"), std::string::npos) << r.output;
}

// The windows a person meets from a first run on, at the keyboard alone: the login offers the
// remembered name; a repaired file ends the first run with "Updated" and its Restart; in the
// next run a mistyped name is refused, and after "Try again" the login offers it again; then
// the code choice and entry, and the progress window, which steps aside as soon as the page
// shows, while the client still pauses before it reports the launch.
TEST_F(DesktopRunTest, AWalkThroughTheWindowsOfAFirstRun) {
  service_.dir().Write("client-files/missing.txt", "missing");  // repaired at the first login
  fs::create_directories(install_.Path(".config/bqcli"));
  install_.Write(".config/bqcli/usernames", "demo\nnobody\n");

  StartClient();
  ASSERT_NE(FocusClientWindow("Log in - Brisolt"), "");
  XServer::Xdo({"key", "Return"});  // the remembered name, offered first
  ASSERT_NE(FocusClientWindow("Updated - Brisolt"), "");
  EXPECT_FALSE(XServer::WindowShown("Error - Brisolt"));
  XServer::Xdo({"key", "Return"});  // Restart, the default
  ProcessResult r = AwaitClient();
  EXPECT_EQ(r.exitStatus, 0) << r.output;
  std::string log = ReadFile(install_.Path("session.log"));
  EXPECT_NE(log.find(" INFO: Error dialog result is LAUNCH_EXIT\n"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(install_.Path("missing.txt")), "missing");

  StartClient();
  ASSERT_NE(FocusClientWindow("Log in - Brisolt"), "");
  XServer::Xdo({"key", "ctrl+a"});
  XServer::Xdo({"type", "--delay", "20", "nobody"});
  XServer::Xdo({"key", "Return"});
  ASSERT_NE(FocusClientWindow("Error - Brisolt"), "");
  XServer::Xdo({"key", "Return"});  // Try again
  // The name typed before is offered: Enter sends it once more.
  ASSERT_NE(FocusClientWindow("Log in - Brisolt"), "");
  XServer::Xdo({"key", "Return"});
  ASSERT_NE(FocusClientWindow("Error - Brisolt"), "");
  XServer::Xdo({"key", "Return"});
  ASSERT_NE(FocusClientWindow("Log in - Brisolt"), "");
  XServer::Xdo({"key", "ctrl+a"});
  XServer::Xdo({"type", "--delay", "20", "demo"});
  XServer::Xdo({"key", "Return"});

  const std::string choice = FocusClientWindow("One-time code - Brisolt");
  ASSERT_NE(choice, "");
  XServer::Xdo({"key", "Return"});
  ASSERT_TRUE(XServer::WaitWindowGone("One-time code - Brisolt", choice));
  ASSERT_NE(FocusClientWindow("One-time code - Brisolt"), "");
  XServer::Xdo({"type", "--delay", "20", "246810"});
  XServer::Xdo({"key", "Return"});

  // The page shows: the progress window is out of the way (it may be too brief to be seen at
  // all) well before the client's pause of 12 seconds ends.
  ASSERT_TRUE(WaitForSessionLog(" STATUS: [9/9]Enjoy your Brisolt secure web browsing session.\n",
                                seconds(60)));
  const auto deadline = Clock::now() + seconds(5);
  while (XServer::WindowShown("Connecting - Brisolt") && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(XServer::WindowShown("Connecting - Brisolt"));
  const char* const LAUNCHED = "[9/9]Brisolt Secure Remote Browser Launching";
  log = ReadFile(install_.Path("session.log"));
  EXPECT_EQ(log.find(LAUNCHED), std::string::npos) << "the window stayed through the pause";
  // The operator ends the session during the pause, which ends the pause and the run.
  const std::string number = SessionNumber("demo");
  ASSERT_NE(number, "") << ExecuteConsoleCommand(service_.state(), "sessions");
  EXPECT_EQ(ExecuteConsoleCommand(service_.state(), "close " + number + " 0"), "ok close sent");
  r = AwaitClient();
  EXPECT_EQ(r.exitStatus, 0) << r.output;
  log = ReadFile(install_.Path("session.log"));
  size_t refusals = 0;
  for (size_t at = log.find("Received Error USER_NOT_FOUND(9)"); at != std::string::npos;
       at = log.find("Received Error USER_NOT_FOUND(9)", at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 2u) << log;
  EXPECT_NE(log.find(LAUNCHED), std::string::npos) << log;
  // The name that logged in stays remembered, first; the refused one was never added.
  EXPECT_EQ(ReadFile(install_.Path(".config/bqcli/usernames")), "demo\nnobody\n");
}

}  // namespace
