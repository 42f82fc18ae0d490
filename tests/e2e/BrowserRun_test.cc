// The remote browser on screen: chromium on a virtual display behind the stand-in service, and
// the built client showing it in a VNC viewer on a display of its own through our display
// plug-in. The test looks at both screens.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "BuildConfig.h"
#include "app/testing/LaunchPort.h"
#include "net/testing/TempDir.h"
#include "server/Console.h"
#include "server/MediaSources.h"
#include "server/testing/ScriptedClient.h"
#include "tests/e2e/BrowserDesk.h"
#include "tests/e2e/BrowserStack.h"
#include "tests/e2e/ClientProcess.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Where page.html puts its parts on the browser's 1280 x 800 screen.
constexpr int SCREEN_WIDTH = 1280, SCREEN_HEIGHT = 800;
constexpr int BLOCK_X = 316, BLOCK_Y = 360, BLOCK_SIZE = 200;  // a square inside the block
constexpr int BUTTON_X = 1037, BUTTON_Y = 440;                 // the button's middle
const Rgb BLUE = {30, 80, 200};                                // #1e50c8
const Rgb ORANGE = {230, 120, 10};                             // #e6780a
constexpr int COLOUR_TOLERANCE = 12;  // the viewer's encoding may shift a colour a little
constexpr double IMAGE_TOLERANCE = 0.03;

// The short names (comm) of processes.
std::multiset<std::string> NamesOf(const std::vector<pid_t>& pids) {
  std::multiset<std::string> names;
  for (pid_t pid : pids) {
    std::string name = ReadWholeFile("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty()) names.insert(name.substr(0, name.find('\n')));
  }
  return names;
}

class BrowserRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = FirstMissingTool(BrowserTools());
    if (!missing.empty()) {
      GTEST_SKIP() << missing << " is not installed (scripts/deps.sh installs it); the browser "
                   << "on screen cannot be tested without it";
    }
    port_ = LoopbackLaunchPort();
    if (port_ == 0) GTEST_SKIP() << "the launch host " << BQ_LAUNCH_HOST << " is not on loopback";
    fs::create_directories(desk_.Path("server"));
    fs::create_directories(desk_.Path("client"));
    fs::create_directories(desk_.Path("shots"));
    PrepareInstallation(install_);
  }

  // A failing run leaves its screenshots and logs in the test's output folder.
  void TearDown() override {
    if (client_thread_.joinable()) {  // the test stopped half-way: the client ends with the service
      service_.Stop();
      client_thread_.join();
    }
    if (!HasFailure()) return;
    const fs::path kept = fs::path(BROWSER_OUTPUT_DIR) /
                          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(kept);
    fs::create_directories(kept);
    const auto options = fs::copy_options::recursive | fs::copy_options::overwrite_existing;
    std::error_code ignored;
    fs::copy(desk_.Path("shots"), kept / "shots", options, ignored);
    for (const char* log :
         {"server.log", "server/x11vnc.log", "server/chromium.log", "client/xvfb.log"}) {
      fs::copy_file(desk_.Path(log), kept / fs::path(log).filename(), ignored);
    }
    std::ofstream(kept / "bqcli.log") << client_.output;
    std::cout << "screenshots and logs kept in " << kept.string() << "\n";
  }

  void StartBrowserAndService() {
    std::string error;
    ASSERT_TRUE(browser_.Start(desk_.Path("server"), &error)) << error;
    ConfigureBrowserService(service_, port_, browser_.vncPort(), PLUGIN_DIR);
    ASSERT_TRUE(StartServiceWhenFree(service_)) << "port " << port_ << " stays taken";
  }

  // The client logs in; its display plug-in runs the viewer on the viewer's display.
  void StartClient() {
    const std::vector<std::string> environment =
        ClientEnvironment(install_, viewerDisplay_.Environment());
    client_thread_ = std::thread([this, environment] {
      client_ = RunProcess(install_.Path("bqcli"), {}, install_.path(), environment, 180);
    });
  }

  // Takes a screenshot (viewer: the viewer's window; else the browser's screen) named name and
  // the mean colour of the square inside the block.
  bool Shoot(bool viewer, const std::string& name, Rgb* block) {
    const std::string path = desk_.Path("shots/" + name + ".png");
    const bool taken = viewer ? Screenshot(viewerDisplay_.Environment(), viewerWindow_, path)
                              : Screenshot(browser_.Environment(), "root", path);
    return taken && MeanColour(path, BLOCK_X, BLOCK_Y, BLOCK_SIZE, BLOCK_SIZE, block);
  }
  bool ShowsBlock(bool viewer, const std::string& name, const Rgb& colour) {
    Rgb block;
    return Shoot(viewer, name, &block) && SameColour(block, colour, COLOUR_TOLERANCE);
  }
  std::string Shot(const std::string& name) { return desk_.Path("shots/" + name + ".png"); }
  // Takes a screenshot of each screen (viewer-NAME, browser-NAME); true when they look alike.
  // The viewer shows a hint over the picture for its first seconds, so this is waited for.
  bool ScreensAlike(const std::string& name, double* difference) {
    const std::string viewer = Shot("viewer-" + name), browser = Shot("browser-" + name);
    return Screenshot(viewerDisplay_.Environment(), viewerWindow_, viewer) &&
           Screenshot(browser_.Environment(), "root", browser) &&
           ScaledDifference(viewer, browser, difference) && *difference < IMAGE_TOLERANCE;
  }

  void EndSessionFromConsole() {
    const std::string sessions = ExecuteConsoleCommand(service_.state(), "sessions");
    const size_t open = sessions.find('[');
    ASSERT_NE(open, std::string::npos) << sessions;
    const std::string number = sessions.substr(open + 1, sessions.find(' ', open) - open - 1);
    EXPECT_EQ(ExecuteConsoleCommand(service_.state(), "close " + number + " 0").substr(0, 2), "ok");
    client_thread_.join();
  }

  uint16_t port_ = 0;
  TempDir desk_;  // the displays' folders and the screenshots
  TempDir install_;
  RemoteBrowser browser_;
  VirtualDisplay viewerDisplay_;
  std::string viewerWindow_;
  TestService service_;
  std::thread client_thread_;
  ProcessResult client_;  // written by client_thread_ until it is joined
};

TEST_F(BrowserRunTest, TheViewerShowsTheRemotePageAndItsClicksReachTheBrowser) {
  StartBrowserAndService();
  ASSERT_TRUE(viewerDisplay_.Start(desk_.Path("client"), "1400x900"));
  StartClient();

  // The viewer's window appears and shows the page as the browser's own screen does.
  ASSERT_TRUE(
      WaitFor([&] { return !(viewerWindow_ = ViewerWindow(viewerDisplay_.Environment())).empty(); },
              seconds(90)));
  ASSERT_TRUE(WaitFor([&] { return ShowsBlock(true, "viewer-before", BLUE); }, seconds(60)));
  ASSERT_TRUE(ShowsBlock(false, "browser-before", BLUE));
  int width = 0, height = 0;
  ASSERT_TRUE(ImageSize(Shot("viewer-before"), &width, &height));
  EXPECT_EQ(width, SCREEN_WIDTH);
  EXPECT_EQ(height, SCREEN_HEIGHT);
  double difference = 1;
  EXPECT_TRUE(WaitFor([&] { return ScreensAlike("page", &difference); }, seconds(30)))
      << "the screens still differ by " << difference;

  // A click on the button in the viewer's window reaches the browser and comes back.
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "--window", viewerWindow_, std::to_string(BUTTON_X),
                     std::to_string(BUTTON_Y), "click", "1"},
                    viewerDisplay_.Environment()),
            0);
  EXPECT_TRUE(WaitFor([&] { return ShowsBlock(false, "browser-after", ORANGE); }, seconds(30)));
  EXPECT_TRUE(WaitFor([&] { return ShowsBlock(true, "viewer-after", ORANGE); }, seconds(30)));
  EXPECT_TRUE(WaitFor([&] { return ScreensAlike("clicked", &difference); }, seconds(30)))
      << "the screens still differ by " << difference;

  // Everything this test started is running now...
  const std::multiset<std::string> running = NamesOf(ProcessesMentioning(desk_.path()));
  EXPECT_EQ(running.count("Xvfb"), 2u);
  EXPECT_EQ(running.count("x11vnc"), 1u);
  EXPECT_GE(running.count("chromium"), 1u);
  EXPECT_EQ(running.count("vncviewer"), 1u);

  // ... and gone once the session ends: the client ends its viewer, x11vnc ends with its one
  // connection, and the browser's script then ends chromium and its display.
  EndSessionFromConsole();
  EXPECT_EQ(client_.exitStatus, 0) << client_.output;
  EXPECT_TRUE(WaitFor([&] { return browser_.Exited(); }, seconds(60))) << browser_.Log();
  viewerDisplay_.Stop();
  std::vector<pid_t> left;
  EXPECT_TRUE(
      WaitFor([&] { return (left = ProcessesMentioning(desk_.path())).empty(); }, seconds(30)))
      << left.size() << " processes are left, the first " << left.front();

  // The sound came through whole and in order: the sink holds the start of the tone.
  const std::string sound = ReadWholeFile(install_.Path("sound.pcm"));
  ASSERT_GT(sound.size(), AudioSource::CHUNK_BYTES);
  AudioSource tone;
  ASSERT_TRUE(tone.Open("tone:440"));
  std::string expected;
  while (expected.size() < sound.size()) expected += tone.NextChunk();
  EXPECT_TRUE(expected.compare(0, sound.size(), sound) == 0);
}

}  // namespace
