// Test support: a pseudo-terminal whose slave side plays the user's terminal while the test
// types keys into the master side and reads what the terminal shows.
#ifndef BQCLI_GUI_TERMINAL_TESTING_PTY_PAIR_H_
#define BQCLI_GUI_TERMINAL_TESTING_PTY_PAIR_H_

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "gui/terminal/Terminal.h"

class PtyPair {
 public:
  PtyPair() {
    winsize size = {};
    size.ws_row = 30;
    size.ws_col = 100;
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) master_ = slave_ = -1;
  }
  ~PtyPair() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return master_ >= 0; }
  int slave() const { return slave_; }

  // A Terminal on its own descriptor of the slave side.
  std::unique_ptr<Terminal> SlaveTerminal() const {
    const int fd = dup(slave_);
    return std::make_unique<Terminal>(fd, fd, /*interactive=*/true, /*owned=*/true);
  }

  void Type(std::string_view keys) const {
    [[maybe_unused]] const ssize_t written = write(master_, keys.data(), keys.size());
  }

  // Reads the terminal's output until text appears after what earlier waits found; true when
  // it did within a generous bound. The search then goes on after it.
  bool WaitFor(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const size_t found = output_.find(text, cursor_);
      if (found != std::string::npos) {
        cursor_ = found + text.size();
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      ReadFor(100);
    }
  }

  // Everything shown so far, after reading what is already there.
  const std::string& Shown() {
    while (ReadFor(0)) {
    }
    return output_;
  }

  // Waits until the terminal is in non-canonical mode (a dialog's keys go straight through).
  bool WaitForRawMode() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      termios settings = {};
      if (tcgetattr(slave_, &settings) == 0 && (settings.c_lflag & ICANON) == 0) return true;
      poll(nullptr, 0, 5);
    }
    return false;
  }

 private:
  bool ReadFor(int timeoutMs) {
    pollfd fd = {master_, POLLIN, 0};
    if (poll(&fd, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got <= 0) return false;
    output_.append(buffer, static_cast<size_t>(got));
    return true;
  }

  int master_ = -1;
  int slave_ = -1;
  std::string output_;
  size_t cursor_ = 0;
};

#endif  // BQCLI_GUI_TERMINAL_TESTING_PTY_PAIR_H_
