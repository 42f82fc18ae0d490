// Click to pixels: the time from a click on the page's button in the viewer's window to the
// block's new colour in that window (the click goes to the browser, the repaint comes back),
// with the viewer behind the built client and the stand-in service, and with the viewer
// connected to Xvnc directly. Prints each click's time, the medians and their ratio.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/testing/LaunchPort.h"
#include "tests/e2e/BrowserStack.h"
#include "tests/e2e/ClientProcess.h"

// Last: Xlib's macros (Status, None, Bool) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

using std::chrono::seconds;

constexpr int BLOCK_X = 416, BLOCK_Y = 460;     // inside the block (see server/browser/page.html)
constexpr int BUTTON_X = 1037, BUTTON_Y = 440;  // the button's middle
constexpr int CLICKS = 20;

// Clicks into a window through the XTest extension and watches one of its pixels.
class ClickTimer {
 public:
  ~ClickTimer() {
    if (display_) XCloseDisplay(display_);
  }
  // name: ":N"; the authority comes from XAUTHORITY.
  bool Open(const std::string& name, const std::string& windowId) {
    display_ = XOpenDisplay(name.c_str());
    window_ = static_cast<Window>(std::strtoul(windowId.c_str(), nullptr, 10));
    int eventBase, errorBase, major, minor;
    return display_ && window_ &&
           XTestQueryExtension(display_, &eventBase, &errorBase, &major, &minor);
  }
  unsigned long Pixel(int x, int y) {
    XImage* image = XGetImage(display_, window_, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return pixel;
  }
  // Clicks at (x, y) of the window; returns the seconds until the block's pixel changes, or a
  // negative value when it does not change within 10 s.
  double ClickAndTime() {
    const unsigned long before = Pixel(BLOCK_X, BLOCK_Y);
    int rootX = 0, rootY = 0;
    Window child;
    XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), BUTTON_X, BUTTON_Y,
                          &rootX, &rootY, &child);
    const auto start = std::chrono::steady_clock::now();
    XTestFakeMotionEvent(display_, -1, rootX, rootY, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
    const auto deadline = start + seconds(10);
    while (Pixel(BLOCK_X, BLOCK_Y) == before) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
};

// Clicks CLICKS times, letting both screens settle after each; keeps the times. False when the
// block did not change colour after a click.
bool RunClicks(ClickTimer& timer, std::vector<double>* times) {
  for (int click = 0; click < CLICKS; ++click) {
    const double elapsed = timer.ClickAndTime();
    if (elapsed < 0) return std::fprintf(stderr, "the block did not change colour\n"), false;
    times->push_back(elapsed);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return true;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

bool WaitForViewer(const VirtualDisplay& display, ClickTimer& timer) {
  std::string window;
  return WaitFor([&] { return !(window = ViewerWindow(display.Environment())).empty(); },
                 seconds(90)) &&
         timer.Open(display.name(), window) &&
         // The page is up once the block's pixel is no longer the viewer's blank screen.
         WaitFor([&] { return timer.Pixel(BLOCK_X, BLOCK_Y) != timer.Pixel(5, 795); }, seconds(60));
}

// Through the client: the stand-in service relays display 0 to Xvnc, the client's display
// plug-in runs the viewer.
bool ThroughTheClient(const VirtualDisplay& viewerDisplay, uint16_t launchPort,
                      std::vector<double>* times) {
  TempDir desk, install;
  RemoteBrowser browser;
  std::string error;
  if (!browser.Start(desk.Path("server"), &error))
    return std::fprintf(stderr, "%s\n", error.c_str()), false;
  TestService service;
  ConfigureBrowserService(service, launchPort, browser.vncPort(), PLUGIN_DIR);
  if (!StartServiceWhenFree(service)) return false;
  PrepareInstallation(install);
  const std::vector<std::string> environment =
      ClientEnvironment(install, viewerDisplay.Environment());
  ProcessResult client;
  std::thread run(
      [&] { client = RunProcess(install.Path("bqcli"), {}, install.path(), environment, 600); });
  ClickTimer timer;
  const bool shown = WaitForViewer(viewerDisplay, timer);
  const bool clicked = shown && RunClicks(timer, times);
  service.Stop();
  run.join();
  // The client has ended its viewer; the next viewer must not be mistaken for it.
  WaitFor([&] { return ViewerWindow(viewerDisplay.Environment()).empty(); }, seconds(30));
  if (!shown)
    std::fprintf(stderr, "the viewer did not show the page:\n%s\n", client.output.c_str());
  return clicked;
}

// Directly: the viewer connects to Xvnc itself.
bool Direct(const VirtualDisplay& viewerDisplay, std::vector<double>* times) {
  TempDir desk;
  RemoteBrowser browser;
  std::string error;
  if (!browser.Start(desk.Path("server"), &error))
    return std::fprintf(stderr, "%s\n", error.c_str()), false;
  std::vector<std::string> words = ViewerWords();
  words.push_back("127.0.0.1::" + std::to_string(browser.vncPort()));
  BackgroundProcess viewer;
  if (!viewer.Start(words, viewerDisplay.Environment(), desk.Path("viewer.log"))) return false;
  ClickTimer timer;
  const bool shown = WaitForViewer(viewerDisplay, timer);
  const bool clicked = shown && RunClicks(timer, times);
  viewer.Stop();
  if (!shown) std::fprintf(stderr, "the viewer did not show the page:\n%s\n", viewer.Log().c_str());
  return clicked;
}

}  // namespace

int main() {
  const std::string missing = FirstMissingTool(BrowserTools());
  const uint16_t launchPort = LoopbackLaunchPort();
  if (!missing.empty() || launchPort == 0) {
    std::fprintf(stderr, "needs %s and a launch host on loopback\n",
                 missing.empty() ? "every tool" : missing.c_str());
    return 1;
  }
  TempDir viewerFolder;
  VirtualDisplay viewerDisplay;
  if (!viewerDisplay.Start(viewerFolder.path(), "1400x900")) return 1;
  setenv("XAUTHORITY", (viewerFolder.path() + "/xauth").c_str(), 1);  // for XOpenDisplay

  std::vector<double> relayed, direct;
  if (!ThroughTheClient(viewerDisplay, launchPort, &relayed) || !Direct(viewerDisplay, &direct)) {
    return 1;
  }
  const double relayedMs = Median(relayed) * 1000, directMs = Median(direct) * 1000;
  for (const auto& [name, times] : {std::pair{"through the client", relayed}, {"direct", direct}}) {
    std::printf("%s (ms):", name);
    for (double time : times) std::printf(" %.1f", time * 1000);
    std::printf("\n");
  }
  std::printf(
      "click to pixels, median of %d: through the client %.1f ms, direct %.1f ms, "
      "ratio %.2f\n",
      CLICKS, relayedMs, directMs, directMs > 0 ? relayedMs / directMs : 0.0);
  return 0;
}
