// The remote browser on screen: chromium on a virtual display behind the stand-in service, and
// the built client showing it on a display of its own through our display plug-in, in a VNC
// viewer named by BQ_DISPLAY_AGENT or, without the setting, in our own viewer. The tests look at
// both screens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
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

// The socket inodes a process holds open.
std::set<std::string> SocketsOf(pid_t pid) {
  std::set<std::string> sockets;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (target.compare(0, 8, "socket:[") == 0) {
      sockets.insert(target.substr(8, target.size() - 9));
    }
  }
  return sockets;
}

// The inodes of the listening sockets (TCP over IPv4 and IPv6, and Unix domain) that the
// network namespace of pid holds, from the kernel's tables.
std::set<std::string> ListeningSockets(pid_t pid) {
  std::set<std::string> listening;
  const std::string net = "/proc/" + std::to_string(pid) + "/net/";
  for (const char* table : {"tcp", "tcp6"}) {
    std::istringstream lines(ReadWholeFile(net + table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string field[10];
      for (std::string& f : field) fields >> f;
      if (field[3] == "0A") listening.insert(field[9]);  // state LISTEN; the inode
    }
  }
  std::istringstream lines(ReadWholeFile(net + "unix"));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string num, refCount, protocol, flags, type, state, inode;
    fields >> num >> refCount >> protocol >> flags >> type >> state >> inode;
    if (std::stoul(flags, nullptr, 16) & 0x10000) listening.insert(inode);  // accepts connections
  }
  return listening;
}

// The id of the first of pids named name (comm), or -1.
pid_t FindNamed(const std::vector<pid_t>& pids, const std::string& name) {
  for (pid_t pid : pids) {
    const std::string comm = ReadWholeFile("/proc/" + std::to_string(pid) + "/comm");
    if (comm.substr(0, comm.find('\n')) == name) return pid;
  }
  return -1;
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
         {"server.log", "server/xvnc.log", "server/chromium.log", "client/xvfb.log"}) {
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

  // The client logs in; its display plug-in runs the viewer on the viewer's display: the one
  // BQ_DISPLAY_AGENT names, or without it our own.
  void StartClient(bool ourViewer = false) {
    std::vector<std::string> environment =
        ClientEnvironment(install_, viewerDisplay_.Environment());
    if (ourViewer) {
      environment.erase(std::remove_if(environment.begin(), environment.end(),
                                       [](const std::string& entry) {
                                         return entry.compare(0, 17, "BQ_DISPLAY_AGENT=") == 0;
                                       }),
                        environment.end());
      fs::copy_file(BQVIEWER_PATH, install_.Path("bqviewer"));
    }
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
  EXPECT_EQ(running.count("Xvfb"), 1u);
  EXPECT_EQ(running.count("Xvnc"), 1u);
  EXPECT_GE(running.count("chromium"), 1u);
  EXPECT_EQ(running.count("vncviewer"), 1u);

  // ... and gone once the session ends: the client ends its viewer, Xvnc ends with its one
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

namespace {

// The window of our viewer on the display that environment names, or "".
std::string OurViewerWindow(const std::vector<std::string>& environment) {
  std::string ids;
  if (RunTool({"xdotool", "search", "--onlyvisible", "--name", "^Brisolt Remote Browser"},
              environment, &ids) != 0) {
    return "";
  }
  return ids.substr(0, ids.find('\n'));
}

// What the clipboard of the display that environment names holds ("" when nothing).
std::string ClipboardText(const std::vector<std::string>& environment) {
  std::string text;
  if (RunTool({"xclip", "-selection", "clipboard", "-o"}, environment, &text) != 0) return "";
  return text;
}

// Puts text on the clipboard of the display that environment names, for as long as owner runs.
bool OfferClipboard(BackgroundProcess& owner, const std::vector<std::string>& environment,
                    const std::string& text, const std::string& logPath) {
  return owner.Start({"sh", "-c", "printf '%s' \"$0\" | exec xclip -quiet -selection clipboard -i",
                      text},
                     environment, logPath);
}

TEST_F(BrowserRunTest, WithoutASettingOurViewerShowsThePageAndSharesTheClipboard) {
  StartBrowserAndService();
  ASSERT_TRUE(viewerDisplay_.Start(desk_.Path("client"), "1600x1000"));
  StartClient(/*ourViewer=*/true);

  // Our viewer's window appears, titled with the product and the remote desktop's name, at the
  // remote desktop's size, and shows the page as the browser's own screen does.
  ASSERT_TRUE(WaitFor(
      [&] { return !(viewerWindow_ = OurViewerWindow(viewerDisplay_.Environment())).empty(); },
      seconds(90)))
      << client_.output;
  ASSERT_TRUE(WaitFor([&] { return ShowsBlock(true, "viewer-before", BLUE); }, seconds(60)));
  std::string title;
  ASSERT_EQ(RunTool({"xdotool", "getwindowname", viewerWindow_}, viewerDisplay_.Environment(),
                    &title),
            0);
  EXPECT_EQ(title, "Brisolt Remote Browser \u2014 Brisolt remote browser\n");
  int width = 0, height = 0;
  ASSERT_TRUE(ImageSize(Shot("viewer-before"), &width, &height));
  EXPECT_EQ(width, SCREEN_WIDTH);
  EXPECT_EQ(height, SCREEN_HEIGHT);
  double difference = 1;
  EXPECT_TRUE(WaitFor([&] { return ScreensAlike("page", &difference); }, seconds(30)))
      << "the screens still differ by " << difference;

  // The display stream runs over a socket pair: neither the client nor the viewer listens
  // anywhere, so no other local process can reach the stream.
  const std::vector<pid_t> ours = ProcessesMentioning(desk_.Path("client"));
  const pid_t client = FindNamed(ours, "bqcli");
  const pid_t viewer = FindNamed(ours, "bqviewer");
  ASSERT_GT(client, 0);
  ASSERT_GT(viewer, 0);
  for (pid_t pid : {client, viewer}) {
    const std::set<std::string> listening = ListeningSockets(pid);
    EXPECT_FALSE(listening.empty()) << "the kernel's tables were not read";
    for (const std::string& socket : SocketsOf(pid)) {
      EXPECT_EQ(listening.count(socket), 0u) << "process " << pid << " listens on " << socket;
    }
  }

  // A click on the button in our viewer's window reaches the browser and comes back.
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "--window", viewerWindow_, std::to_string(BUTTON_X),
                     std::to_string(BUTTON_Y), "click", "1"},
                    viewerDisplay_.Environment()),
            0);
  EXPECT_TRUE(WaitFor([&] { return ShowsBlock(false, "browser-after", ORANGE); }, seconds(30)));
  EXPECT_TRUE(WaitFor([&] { return ShowsBlock(true, "viewer-after", ORANGE); }, seconds(30)));

  // Resizing the window resizes the remote desktop, and the page fills it: no scroll bars.
  ASSERT_EQ(RunTool({"xdotool", "windowsize", viewerWindow_, "1000", "640"},
                    viewerDisplay_.Environment()),
            0);
  EXPECT_TRUE(WaitFor(
      [&] {
        return Screenshot(browser_.Environment(), "root", Shot("browser-resized")) &&
               ImageSize(Shot("browser-resized"), &width, &height) && width == 1000 &&
               height == 640;
      },
      seconds(30)))
      << "the remote screen is " << width << "x" << height;
  EXPECT_TRUE(WaitFor([&] { return ScreensAlike("resized", &difference); }, seconds(30)))
      << "the screens still differ by " << difference;
  // The page's button sits at its share of the smaller screen.
  EXPECT_TRUE(WaitFor(
      [&] {
        Rgb button;
        return Screenshot(viewerDisplay_.Environment(), viewerWindow_, Shot("viewer-resized")) &&
               MeanColour(Shot("viewer-resized"), 700, 270, 20, 10,
                          &button) &&
               SameColour(button, Rgb{232, 232, 232}, COLOUR_TOLERANCE);
      },
      seconds(30)));

  // Text copied on the remote desktop reaches the local clipboard, and the other way round.
  {
    BackgroundProcess remoteCopy;
    ASSERT_TRUE(OfferClipboard(remoteCopy, browser_.Environment(), "copied in the page",
                               desk_.Path("server/xclip.log")));
    EXPECT_TRUE(WaitFor(
        [&] { return ClipboardText(viewerDisplay_.Environment()) == "copied in the page"; },
        seconds(30)))
        << ClipboardText(viewerDisplay_.Environment());
  }
  {
    BackgroundProcess localCopy;
    ASSERT_TRUE(OfferClipboard(localCopy, viewerDisplay_.Environment(), "copied on the desktop",
                               desk_.Path("client/xclip.log")));
    EXPECT_TRUE(WaitFor(
        [&] { return ClipboardText(browser_.Environment()) == "copied on the desktop"; },
        seconds(30)))
        << ClipboardText(browser_.Environment());
  }

  // Closing the window ends the session as an agent that goes away does, and with it
  // everything this test started.
  ASSERT_EQ(RunTool({"xdotool", "windowclose", viewerWindow_}, viewerDisplay_.Environment()), 0);
  client_thread_.join();
  EXPECT_EQ(client_.exitStatus, 0) << client_.output;
  EXPECT_NE(client_.output.find("bqdisplay: display 0: started our viewer"), std::string::npos)
      << client_.output;
  EXPECT_NE(client_.output.find("the display agent closed the connection"), std::string::npos)
      << client_.output;
  EXPECT_TRUE(WaitFor([&] { return browser_.Exited(); }, seconds(60))) << browser_.Log();
  viewerDisplay_.Stop();
  std::vector<pid_t> left;
  EXPECT_TRUE(
      WaitFor([&] { return (left = ProcessesMentioning(desk_.path())).empty(); }, seconds(30)))
      << left.size() << " processes are left, the first " << left.front();
}

// A stream that is not VNC gets a clear line from the viewer and an exit status of 1.
TEST(OurViewerTest, SaysSoWhenTheDisplayStreamIsNotVnc) {
  const std::string missing = FirstMissingTool({"Xvfb", "xauth", "mcookie"});
  if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
  TempDir desk;
  VirtualDisplay display;
  ASSERT_TRUE(display.Start(desk.path(), "800x600"));
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::string greeting = "HTTP/1.1 400 Bad Request\r\n\r\n";
  ASSERT_EQ(write(pair[0], greeting.data(), greeting.size()),
            static_cast<ssize_t>(greeting.size()));
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  const std::vector<std::string> environment = display.Environment();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    fcntl(pair[1], F_SETFD, 0);
    execl(BQVIEWER_PATH, BQVIEWER_PATH, "--fd", std::to_string(pair[1]).c_str(), nullptr);
    _exit(127);
  }
  close(output[1]);
  close(pair[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(output[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  close(output[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(pair[0]);
  display.Stop();
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  EXPECT_NE(text.find("bqviewer: display 0: the display stream is not a VNC display this viewer "
                      "can show ("),
            std::string::npos)
      << text;
}

}  // namespace
