// Test support: a tmux server of the test's own, with one session running a command in a real
// terminal (a 100x40 pane) that the test types into and reads.
#ifndef BQCLI_TESTS_E2E_TMUX_H_
#define BQCLI_TESTS_E2E_TMUX_H_

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/e2e/ClientProcess.h"

class Tmux {
 public:
  explicit Tmux(const std::string& dir) : socket_(dir + "/tmux.sock"), config_(dir + "/tmux.conf") {
    // The pane stays after its command ends, so its last screen can still be read.
    std::ofstream(config_) << "set -g remain-on-exit on\nset -g history-limit 2000\n";
  }
  ~Tmux() { Run({"-S", socket_, "kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  static bool Installed() {
    return RunProcess("/usr/bin/env", {"tmux", "-V"}, "/", {}).exitStatus == 0;
  }

  bool Start(const std::string& command) {
    return Run({"-S", socket_, "-f", config_, "new-session", "-d", "-s", "bq", "-x", "100", "-y",
                "40", command})
               .exitStatus == 0;
  }
  void Type(const std::string& text) { Run({"-S", socket_, "send-keys", "-t", "bq", "-l", text}); }
  void Key(const std::string& key) { Run({"-S", socket_, "send-keys", "-t", "bq", key}); }
  std::string Screen() {
    return Run({"-S", socket_, "capture-pane", "-p", "-J", "-t", "bq", "-S", "-2000"}).output;
  }
  // Polls the screen until text shows up, within timeout.
  bool WaitFor(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Screen().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

 private:
  static ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "tmux");
    return RunProcess("/usr/bin/env", args, "/", {"TMUX="}, 30);
  }

  std::string socket_;
  std::string config_;
};

#endif  // BQCLI_TESTS_E2E_TMUX_H_
