// screens.so with the desktop windows, as a person meets them: a host program loads the
// module on a virtual X server of the test's own, and xdotool types into its windows.
// Pictures of the screen are kept in gtk-failures/ (beside the test) when a test fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "BuildConfig.h"
#include "gui/testing/XServer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto PATIENCE = std::chrono::seconds(30);

bool Installed(const char* program) {
  return RunProgram({"sh", "-c", std::string("command -v ") + program + " >/dev/null"}) == 0;
}

class GtkModule : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "xdotool", "import", "timeout"}) {
      if (!Installed(program)) GTEST_SKIP() << program << " is not installed: no X server test";
    }
    x = std::make_unique<XServer>();
    if (x->display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    setenv("BQ_GUI", "gtk", 1);
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus on the virtual server
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);  // the file chooser keeps its settings in memory
    char pattern[] = "/tmp/bqgtkXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    results = dir + "/results";
    fifo = dir + "/go";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // What the module keeps for the person goes to the test's folder.
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  }

  void TearDown() override {
    if (HasFailure() && x != nullptr && !x->display().empty()) {
      std::filesystem::create_directories("gtk-failures");
      const std::string picture = std::string("gtk-failures/") +
                                  testing::UnitTest::GetInstance()->current_test_info()->name() +
                                  ".png";
      XServer::Photograph("root", picture);
      std::fprintf(stderr, "The screen is kept in %s\n", picture.c_str());
    }
    if (host > 0) {
      kill(host, SIGTERM);
      AwaitProgram(host);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  void StartHost(const std::vector<std::string>& commands) {
    std::vector<std::string> argv = {GUI_HOST, SCREENS_SO, results};
    argv.insert(argv.end(), commands.begin(), commands.end());
    host = StartProgram(argv);
    ASSERT_GT(host, 0);
  }

  // Waits until the host has written a line holding text; returns all its lines.
  std::string AwaitResult(const std::string& text) {
    const auto deadline = Clock::now() + PATIENCE;
    std::string lines;
    while ((lines = ReadFile(results)).find(text) == std::string::npos && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lines;
  }

  // Lets the host's connection thread hide the progress window.
  void ReleaseProgress() { std::ofstream(fifo) << "go\n"; }

  // Waits until the file holds text; returns the whole file.
  static std::string AwaitFileText(const std::string& path, const std::string& text) {
    const auto deadline = Clock::now() + PATIENCE;
    std::string all;
    while ((all = ReadFile(path)).find(text) == std::string::npos && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return all;
  }

  // A home folder of the test's own with a download folder; returns the download folder.
  std::string UseHomeWithDownloads() {
    const std::string home = dir + "/home";
    std::filesystem::create_directories(home + "/Downloads");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DOWNLOAD_DIR", (home + "/Downloads").c_str(), 1);
    return home + "/Downloads";
  }

  // Waits for the host to end (it has answered its last command) and returns its status.
  int AwaitHost() {
    const int status = AwaitProgram(host);
    host = -1;
    return status;
  }

  std::unique_ptr<XServer> x;
  std::string dir;
  std::string results;
  std::string fifo;
  pid_t host = -1;
};

TEST_F(GtkModule, LoginThenProgressHiddenByAnotherThreadThenErrorDialog) {
  StartHost({"login", "progress:" + fifo, "error"});
  ASSERT_NE(XServer::FocusWindow("Log in - Brisolt"), "");
  XServer::Xdo({"type", "--delay", "20", "alice"});
  XServer::Xdo({"key", "Return"});
  EXPECT_NE(AwaitResult("ShowLogin").find("ShowLogin -> success userName=alice"),
            std::string::npos);

  const std::string progress = XServer::FocusWindow("Connecting - Brisolt");
  ASSERT_NE(progress, "");
  // The window is drawn: text, a bar and a button, not an empty frame.
  EXPECT_GT(XServer::Photograph(progress, dir + "/progress.png"), 8);
  ReleaseProgress();
  EXPECT_NE(AwaitResult("ShowProgress").find("ShowProgress -> success"), std::string::npos);

  const std::string error = XServer::FocusWindow("Error - Brisolt");
  ASSERT_NE(error, "");
  EXPECT_GT(XServer::Photograph(error, dir + "/error.png"), 8);
  XServer::Xdo({"key", "Escape"});
  EXPECT_NE(AwaitResult("done").find("ShowErrorDialog -> exit"), std::string::npos);
  EXPECT_EQ(AwaitHost(), 0);
}

TEST_F(GtkModule, ProxyCredentialsAskedFromAnotherThreadWhileTheProgressWindowIsUp) {
  StartHost({"progress-proxy:" + fifo});
  ASSERT_NE(XServer::FocusWindow("Proxy login - Brisolt"), "");
  EXPECT_TRUE(XServer::WindowShown("Connecting - Brisolt"));
  XServer::Xdo({"type", "--delay", "20", "bob"});
  XServer::Xdo({"key", "Tab"});
  XServer::Xdo({"type", "--delay", "20", "s3cret"});
  XServer::Xdo({"key", "Return"});
  EXPECT_NE(AwaitResult("AskProxyCredentials").find("-> true user=bob password=s3cret"),
            std::string::npos);
  ReleaseProgress();
  EXPECT_NE(AwaitResult("done").find("ShowProgress -> success"), std::string::npos);
  EXPECT_EQ(AwaitHost(), 0);
}

TEST_F(GtkModule, CancelClosesTheProgressWindowWithExit) {
  StartHost({"progress:" + fifo});
  ASSERT_NE(XServer::FocusWindow("Connecting - Brisolt"), "");
  XServer::Xdo({"key", "Escape"});
  // The window closes at once; the host reports when its connection thread is let go (its
  // HideProgress then comes too late to change the answer: a hide would give success).
  const auto deadline = Clock::now() + PATIENCE;
  while (XServer::WindowShown("Connecting - Brisolt") && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(XServer::WindowShown("Connecting - Brisolt"));
  ReleaseProgress();
  const std::string lines = AwaitResult("done");
  EXPECT_NE(lines.find("ShowProgress -> exit"), std::string::npos) << lines;
  EXPECT_EQ(AwaitHost(), 0);
}

// Each window answered from the keyboard alone: the keys typed into the window with the title.
struct KeyboardCase {
  const char* command;
  const char* title;
  std::vector<std::vector<std::string>> keys;  // xdotool commands, in order
  const char* expected;
};

TEST_F(GtkModule, EveryWindowAnswersTheKeyboard) {
  const KeyboardCase cases[] = {
      {"login",
       "Log in - Brisolt",
       {{"type", "bob"}, {"key", "Return"}},
       "ShowLogin -> success userName=bob"},
      {"login", "Log in - Brisolt", {{"key", "alt+s"}}, "ShowLogin -> startover"},
      {"login", "Log in - Brisolt", {{"key", "Escape"}}, "ShowLogin -> exit"},
      {"code",
       "One-time code - Brisolt",
       {{"type", "246810"}, {"key", "Return"}},
       "ShowOobCodeEntry -> success code=246810"},
      {"code", "One-time code - Brisolt", {{"key", "alt+r"}}, "ShowOobCodeEntry -> resendoob"},
      {"oob",
       "One-time code - Brisolt",
       {{"key", "Down"}, {"key", "Return"}},
       "ShowOobTypeChoice -> success oobType=2 deviceName=phone-a"},
      {"oob", "One-time code - Brisolt", {{"key", "Escape"}}, "ShowOobTypeChoice -> exit"},
      {"error", "Error - Brisolt", {{"key", "Return"}}, "ShowErrorDialog -> startover"},
      {"error", "Error - Brisolt", {{"key", "alt+q"}}, "ShowErrorDialog -> exit"},
      {"info", "Software Update - Brisolt", {{"key", "Return"}}, "ShowInfo"},
      {"update", "Update available - Brisolt", {{"key", "alt+c"}}, "ShowUpdateAvailable"},
  };
  for (const KeyboardCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.expected);
    std::filesystem::remove(results);
    StartHost({c.command});
    ASSERT_NE(XServer::FocusWindow(c.title), "");
    for (const auto& keys : c.keys) {
      std::vector<std::string> command = keys;
      if (command[0] == "type") command.insert(command.begin() + 1, {"--delay", "20"});
      XServer::Xdo(command);
    }
    EXPECT_NE(AwaitResult("done").find(c.expected), std::string::npos) << ReadFile(results);
    EXPECT_EQ(AwaitHost(), 0);
  }
}

TEST_F(GtkModule, SaveDialogOffersOnlyASafeNameInTheDownloadFolder) {
  const std::string downloads = UseHomeWithDownloads();
  const struct {
    const char* suggested;
    const char* offered;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"..\\evil\\.bashrc", "download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suggested);
    std::filesystem::remove(results);
    StartHost({std::string("save:") + c.suggested});
    ASSERT_NE(XServer::FocusWindow("Save file - Brisolt"), "");
    XServer::Xdo({"key", "Return"});
    EXPECT_NE(
        AwaitResult("done").find("ChooseSaveFile -> true path=" + downloads + "/" + c.offered),
        std::string::npos)
        << ReadFile(results);
    EXPECT_EQ(AwaitHost(), 0);
  }
}

// Saving over a file that is there asks first: "Cancel" goes back to the chooser without an
// answer, "Replace" answers with the path.
TEST_F(GtkModule, SaveDialogAsksBeforeReplacingAFile) {
  const std::string downloads = UseHomeWithDownloads();
  std::ofstream(downloads + "/report.pdf") << "kept";
  StartHost({"save:report.pdf"});
  const std::string chooser = XServer::FocusWindow("Save file - Brisolt");
  ASSERT_NE(chooser, "");
  XServer::Xdo({"key", "Return"});
  const std::string question = XServer::FocusUntitledWindow("gui_host", chooser);
  ASSERT_NE(question, "");
  XServer::Xdo({"key", "alt+c"});
  const auto deadline = Clock::now() + PATIENCE;
  std::string shown;
  while (RunProgram({"xdotool", "search", "--onlyvisible", "--classname", "^gui_host$"}, &shown),
         shown.find(question + "\n") != std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(shown.find(question + "\n"), std::string::npos) << "the question stays";
  EXPECT_TRUE(XServer::WindowShown("Save file - Brisolt"));
  EXPECT_EQ(ReadFile(results).find("ChooseSaveFile"), std::string::npos) << ReadFile(results);

  ASSERT_NE(XServer::FocusWindow("Save file - Brisolt"), "");
  XServer::Xdo({"key", "Return"});
  ASSERT_NE(XServer::FocusUntitledWindow("gui_host", chooser), "");
  XServer::Xdo({"key", "alt+r"});
  EXPECT_NE(AwaitResult("done").find("ChooseSaveFile -> true path=" + downloads + "/report.pdf"),
            std::string::npos)
      << ReadFile(results);
  EXPECT_EQ(AwaitHost(), 0);
  EXPECT_EQ(ReadFile(downloads + "/report.pdf"), "kept");  // the module only names the file
}

// The open dialog starts in the download folder: a file there is chosen by its name; Escape
// cancels.
TEST_F(GtkModule, OpenDialogChoosesAFileOrIsCancelled) {
  const std::string downloads = UseHomeWithDownloads();
  std::ofstream(downloads + "/notes.txt") << "upload me";
  StartHost({"open:*.txt;*.md", "open:*.txt"});
  const std::string first = XServer::FocusWindow("Open file - Brisolt");
  ASSERT_NE(first, "");
  XServer::Xdo({"key", "ctrl+l"});
  XServer::Xdo({"type", "--delay", "20", "notes.txt"});
  XServer::Xdo({"key", "Return"});
  EXPECT_NE(
      AwaitResult("ChooseOpenFile").find("ChooseOpenFile -> true path=" + downloads + "/notes.txt"),
      std::string::npos)
      << ReadFile(results);
  ASSERT_TRUE(XServer::WaitWindowGone("Open file - Brisolt", first));
  ASSERT_NE(XServer::FocusWindow("Open file - Brisolt"), "");
  XServer::Xdo({"key", "Escape"});
  EXPECT_NE(AwaitResult("done").find("ChooseOpenFile -> false path=\n"), std::string::npos)
      << ReadFile(results);
  EXPECT_EQ(AwaitHost(), 0);
}

// "Open download page" hands the compiled-in page, as one argument, to the desktop's opener
// found on PATH (here a recorder) and leaves the notice up.
TEST_F(GtkModule, UpdateNoticeOpensTheDownloadPageWithTheDesktopsOpener) {
  const std::string bin = dir + "/bin";
  const std::string opened = dir + "/opened";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/xdg-open")
      << "#!/bin/sh\nfor a in \"$@\"; do echo \"arg=$a\"; done >> " << opened << "\n";
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
  std::ofstream(dir + "/notes") << "<b>Fixes</b> $(touch " << dir << "/ran)\n";

  StartHost({"update:" + dir + "/notes"});
  ASSERT_NE(XServer::FocusWindow("Update available - Brisolt"), "");
  XServer::Xdo({"key", "alt+o"});
  EXPECT_EQ(AwaitFileText(opened, "\n"), std::string("arg=") + BQ_DOWNLOAD_PAGE + "\n");
  EXPECT_TRUE(XServer::WindowShown("Update available - Brisolt"));
  EXPECT_EQ(ReadFile(results).find("ShowUpdateAvailable"), std::string::npos);
  ASSERT_NE(XServer::FocusWindow("Update available - Brisolt"), "");
  XServer::Xdo({"key", "alt+c"});
  EXPECT_NE(AwaitResult("done").find("ShowUpdateAvailable"), std::string::npos);
  EXPECT_EQ(AwaitHost(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir + "/ran"));  // the notes were only shown
}

// "Skip This Version" keeps the release in the person's config folder (mode 0600): at the next
// start its notice does not come, but a check the person asks for still shows it.
TEST_F(GtkModule, ASkippedReleaseIsOfferedAgainOnlyWhenThePersonAsks) {
  const std::string config = dir + "/config";
  std::ofstream(dir + "/notes") << "Fixes\n";
  StartHost({"update:" + dir + "/notes"});
  ASSERT_NE(XServer::FocusWindow("Update available - Brisolt"), "");
  XServer::Xdo({"key", "alt+s"});
  EXPECT_NE(AwaitResult("done").find("ShowUpdateAvailable"), std::string::npos);
  EXPECT_EQ(AwaitHost(), 0);
  const std::string kept = config + "/bqcli/update-notice";
  EXPECT_NE(ReadFile(kept).find("=1.1.4\n"), std::string::npos) << ReadFile(kept);
  struct stat info = {};
  ASSERT_EQ(stat(kept.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // At start-up the skipped release passes without a window; the next window is the login.
  std::filesystem::remove(results);
  StartHost({"update", "login-offers"});
  ASSERT_NE(XServer::FocusWindow("Log in - Brisolt"), "");
  EXPECT_NE(ReadFile(results).find("ShowUpdateAvailable\n"), std::string::npos);
  EXPECT_FALSE(XServer::WindowShown("Update available - Brisolt"));
  XServer::Xdo({"key", "alt+d"});
  ASSERT_NE(XServer::FocusWindow("Update available - Brisolt"), "");
  XServer::Xdo({"key", "alt+c"});
  EXPECT_NE(AwaitResult("Callback onUpdates -> returned").find("Callback onUpdates -> returned"),
            std::string::npos);
  ASSERT_NE(XServer::FocusWindow("Log in - Brisolt"), "");
  XServer::Xdo({"key", "Escape"});
  EXPECT_NE(AwaitResult("done").find("ShowLogin -> exit"), std::string::npos) << ReadFile(results);
  EXPECT_EQ(AwaitHost(), 0);
}

// A notice given with flags 1 is shown without holding up its caller: the next window comes
// while it is still up, and both answer the person.
TEST_F(GtkModule, ANoticeNotWaitedForStaysWhileTheCallerGoesOn) {
  StartHost({"notice", "login"});
  ASSERT_NE(XServer::FocusWindow("Log in - Brisolt"), "");
  EXPECT_TRUE(XServer::WindowShown("Notice - Brisolt"));
  EXPECT_NE(ReadFile(results).find("ShowInfo notice returned\n"), std::string::npos);
  XServer::Xdo({"type", "--delay", "20", "fay"});
  XServer::Xdo({"key", "Return"});
  EXPECT_NE(AwaitResult("done").find("ShowLogin -> success userName=fay"), std::string::npos)
      << ReadFile(results);
  EXPECT_EQ(AwaitHost(), 0);  // Deactivate closed the notice
}

// "Check for updates" calls back into the client from a thread of the module while the login
// window stays up; the result the client shows comes on top and the login goes on.
TEST_F(GtkModule, CheckForUpdatesCallsTheClientAndTheLoginStays) {
  StartHost({"login-updates"});
  ASSERT_NE(XServer::FocusWindow("Log in - Brisolt"), "");
  XServer::Xdo({"key", "alt+d"});
  ASSERT_NE(XServer::FocusWindow("Software Update - Brisolt"), "");
  EXPECT_NE(ReadFile(results).find("Callback onUpdates\n"), std::string::npos);
  XServer::Xdo({"key", "Return"});
  EXPECT_NE(AwaitResult("Callback onUpdates -> returned").find("Callback onUpdates -> returned"),
            std::string::npos);
  EXPECT_TRUE(XServer::WindowShown("Log in - Brisolt"));
  ASSERT_NE(XServer::FocusWindow("Log in - Brisolt"), "");
  XServer::Xdo({"type", "--delay", "20", "erin"});
  XServer::Xdo({"key", "Return"});
  EXPECT_NE(AwaitResult("done").find("ShowLogin -> success userName=erin"), std::string::npos)
      << ReadFile(results);
  EXPECT_EQ(AwaitHost(), 0);
}

}  // namespace
