// Test support: a virtual X server (Xvfb) of the test's own, and xdotool and ImageMagick
// driving and photographing its windows.
#ifndef BQCLI_GUI_TESTING_X_SERVER_H_
#define BQCLI_GUI_TESTING_X_SERVER_H_

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gui/testing/Programs.h"

class XServer {
 public:
  // Starts Xvfb on a free display (it names the display itself) and points DISPLAY at it.
  XServer() {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
    // Xvfb writes the display number to the descriptor it is given; that one must survive exec.
    const int numberFd = dup(pipeFds[1]);
    const std::string numberArg = std::to_string(numberFd);
    pid_ = fork();
    if (pid_ == 0) {
      // The server ends with the test, even one that a sanitizer stops, and holds none of its
      // output pipes.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      execlp("Xvfb", "Xvfb", "-displayfd", numberArg.c_str(), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(numberFd);
    close(pipeFds[1]);
    std::string number;
    pollfd wait{pipeFds[0], POLLIN, 0};
    char byte;
    while (poll(&wait, 1, 20000) > 0 && read(pipeFds[0], &byte, 1) == 1 && byte != '\n') {
      number += byte;
    }
    close(pipeFds[0]);
    if (pid_ > 0 && !number.empty()) {
      display_ = ":" + number;
      setenv("DISPLAY", display_.c_str(), 1);
    }
  }
  ~XServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      AwaitProgram(pid_);
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // Empty when Xvfb could not be started.
  const std::string& display() const { return display_; }

  // Runs xdotool with args, at most 20 seconds (a --sync search waits for its window).
  static bool Xdo(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::vector<std::string> argv = {"timeout", "20", "xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, output) == 0;
  }

  // Waits until a window with exactly this title is shown, gives it the keyboard, and
  // returns its id (empty when none came). A window destroyed while xdotool walks the window
  // tree ends its search with BadWindow, so a search or focus that failed is tried again.
  static std::string FocusWindow(const std::string& title) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      std::string ids;
      if (Xdo({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"}, &ids)) {
        const std::string id = ids.substr(0, ids.find('\n'));
        if (Xdo({"windowfocus", "--sync", id})) return id;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return "";
  }

  // Waits until a window of the program without a title of its own (GTK's questions over a
  // window, such as the file chooser's "replace?") is shown beside the window known, gives it
  // the keyboard and returns its id (empty when none came).
  static std::string FocusUntitledWindow(const std::string& program, const std::string& known) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      std::string ids;
      RunProgram({"xdotool", "search", "--onlyvisible", "--classname", "^" + program + "$"}, &ids);
      std::istringstream lines(ids);
      for (std::string id; std::getline(lines, id);) {
        std::string name;
        if (id == known || RunProgram({"xdotool", "getwindowname", id}, &name) != 0) continue;
        if (name == "\n" && Xdo({"windowfocus", "--sync", id})) return id;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return "";
  }

  // Waits until the window id is no longer shown under this title; false when it stays.
  static bool WaitWindowGone(const std::string& title, const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::string ids;
      RunProgram({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, &ids);
      if (ids.find(id + "\n") == std::string::npos) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Whether a window with exactly this title is shown now.
  static bool WindowShown(const std::string& title) {
    std::string ids;
    RunProgram({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, &ids);
    return !ids.empty();
  }

  // Saves a picture of the window (or "root" for the whole screen) and returns how many
  // colours it holds (0 when it could not be taken).
  static int Photograph(const std::string& window, const std::string& file) {
    if (RunProgram({"import", "-window", window, file}) != 0) return 0;
    std::string colours;
    RunProgram({"convert", file, "-format", "%k", "info:"}, &colours);
    return std::atoi(colours.c_str());
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

#endif  // BQCLI_GUI_TESTING_X_SERVER_H_
