// Test support for the remote browser on screen: programs in the background, X displays of our
// own, and what a screenshot shows (through the X and ImageMagick command-line tools).
#ifndef BQCLI_TESTS_E2E_BROWSER_DESK_H_
#define BQCLI_TESTS_E2E_BROWSER_DESK_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The first of tools that is not on the PATH, or "" when all are.
std::string FirstMissingTool(const std::vector<std::string>& tools);

// Runs a tool from the PATH and waits for it (at most a minute); its output (standard output
// and error) in *output. Returns its exit status, or -1 when it did not exit normally.
int RunTool(const std::vector<std::string>& words, const std::vector<std::string>& environment,
            std::string* output = nullptr);

// Waits until ready() holds, checking every 50 ms, at most timeout.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

std::string ReadWholeFile(const std::string& path);

// A program in a session of its own, its standard output and error in a log file. Asked to end
// (SIGTERM, then SIGKILL after a while) and collected on Stop or destruction.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  ~BackgroundProcess() { Stop(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // words[0] is looked up on the PATH; environment ("NAME=value") is added to ours.
  bool Start(const std::vector<std::string>& words, const std::vector<std::string>& environment,
             const std::string& logPath);
  // True once it has exited (and been collected).
  bool Exited();
  // Lets it run up to graceMs more, then ends it.
  void Stop(int graceMs = 0);
  pid_t pid() const { return pid_; }
  std::string Log() const { return ReadWholeFile(logPath_); }

 private:
  pid_t pid_ = -1;
  std::string logPath_;
};

// The processes that name marker in their command line or environment (their ids), for
// checking that nothing started for a test outlives it.
std::vector<pid_t> ProcessesMentioning(const std::string& marker);

// An X server of our own (Xvfb on a free display number) that only holders of its cookie in
// folder/xauth may use.
class VirtualDisplay {
 public:
  bool Start(const std::string& folder, const std::string& geometry);
  void Stop() { server_.Stop(); }
  const std::string& name() const { return name_; }  // ":N"
  // DISPLAY and XAUTHORITY for its clients.
  std::vector<std::string> Environment() const;

 private:
  std::string folder_;
  std::string name_;
  BackgroundProcess server_;
};

struct Rgb {
  int red = 0, green = 0, blue = 0;
};
std::string ToString(const Rgb& colour);
// Each channel within tolerance (0-255).
bool SameColour(const Rgb& a, const Rgb& b, int tolerance);

// Saves window ("root" or an X window id) of the display that environment names as a PNG.
bool Screenshot(const std::vector<std::string>& environment, const std::string& window,
                const std::string& path);
// The mean colour of the width x height area at (x, y) of an image; false when unreadable.
bool MeanColour(const std::string& image, int x, int y, int width, int height, Rgb* colour);
// The width and height of an image.
bool ImageSize(const std::string& image, int* width, int* height);
// The root-mean-square difference (0 to 1) of two images, both first scaled to 160 x 100.
bool ScaledDifference(const std::string& a, const std::string& b, double* difference);

#endif  // BQCLI_TESTS_E2E_BROWSER_DESK_H_
