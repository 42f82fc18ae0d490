/*
 * Reads prompts and key presses from a descriptor pair and lets another thread end the wait. Bytes
 * go from ReadMore into pending_, and the two line readers and WaitForLeaveOrWake take them from
 * there, so what was typed ahead survives from one prompt to the next. WaitForInput watches the
 * input beside the wake descriptor. Once endOfInput_ is set it stays set, and the readers use up
 * pending_ before they report the end.
 */
#include "gui/terminal/Terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "gui/terminal/LineEditor.h"

namespace {

constexpr int DEFAULT_COLUMNS = 80;
constexpr size_t READ_CHUNK_BYTES = 256;
constexpr unsigned char CTRL_C = 0x03;
constexpr unsigned char CTRL_D = 0x04;
// Without a wake descriptor, waits look at the cancel flag this often.
constexpr int UNWOKEN_POLL_MS = 100;

// Reads until nothing is left, so several wake-ups collapse into one. The descriptor must be
// non-blocking, or the last read would hang on the empty pipe.
void DrainWake(int wakeFd) {
  char buffer[64];
  while (wakeFd >= 0 && read(wakeFd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

std::unique_ptr<Terminal> Terminal::OpenControlling() {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0 && isatty(fd)) {
    return std::make_unique<Terminal>(fd, fd, /*interactive=*/true, /*owned=*/true);
  }
  if (fd >= 0) close(fd);
  return std::make_unique<Terminal>(STDIN_FILENO, STDERR_FILENO, /*interactive=*/false,
                                    /*owned=*/false);
}

Terminal::Terminal(int inFd, int outFd, bool interactive, bool owned)
    : inFd_(inFd), outFd_(outFd), interactive_(interactive), owned_(owned) {}

Terminal::~Terminal() {
  if (!owned_) return;
  close(inFd_);
  // The controlling terminal uses one descriptor for both directions; closing it twice could hit a
  // descriptor opened elsewhere in between.
  if (outFd_ != inFd_) close(outFd_);
}

void Terminal::WatchCancel(int wakeFd, const std::atomic<bool>* cancelled) {
  wakeFd_ = wakeFd;
  cancelled_ = cancelled;
}

bool Terminal::Cancelled() const { return cancelled_ != nullptr && cancelled_->load(); }

void Terminal::Write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(outFd_, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere to show it; the dialog goes on
    text.remove_prefix(static_cast<size_t>(written));
  }
}

int Terminal::Columns() const {
  winsize size = {};
  if (interactive_ && ioctl(outFd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return DEFAULT_COLUMNS;
}

// The wake descriptor is left undrained here. Callers must drain it after a 0, or the next poll
// returns at once. Without a wake descriptor, 0 also means that the timeout passed, which brings
// callers back to the cancel check.
int Terminal::WaitForInput() {
  for (;;) {
    if (Cancelled()) return -1;
    pollfd fds[2] = {{inFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int count = wakeFd_ >= 0 ? 2 : 1;
    const int ready = poll(fds, count, wakeFd_ >= 0 ? -1 : UNWOKEN_POLL_MS);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (ready == 0) return 0;
    // The wake-up is looked at before the input; if both are ready, the input stays in the
    // descriptor for the next round.
    if (count == 2 && (fds[1].revents & POLLIN)) {
      if (Cancelled()) return -1;
      return 0;
    }
    // Hang-up and error count as readable so that the following read reports them and ReadMore
    // sets endOfInput_.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) return 1;
    if (fds[0].revents & POLLNVAL) return -1;
  }
}

bool Terminal::ReadMore() {
  char buffer[READ_CHUNK_BYTES];
  for (;;) {
    const ssize_t got = read(inFd_, buffer, sizeof buffer);
    if (got > 0) {
      pending_.append(buffer, static_cast<size_t>(got));
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    endOfInput_ = true;  // end of input, hang-up (EIO) or another failure
    return false;
  }
}

Terminal::Input Terminal::ReadLine(std::string_view prompt, bool echo, size_t maxBytes) {
  // Keys typed after the prompt appears must already find echo off.
  RawMode raw(*this);
  Write(prompt);
  Input input = interactive_ ? ReadKeys(echo, maxBytes) : ReadInputLine();
  Write("\n");  // Enter is not echoed, and input read as lines is not shown at all
  return input;
}

Terminal::Input Terminal::ReadKeys(bool echo, size_t maxBytes) {
  LineEditor editor(maxBytes, echo);
  for (;;) {
    std::string show;
    size_t used = 0;
    // Feeding stops at the byte that finishes the line. If that is the third of five, used becomes
    // 3 and the other two wait in pending_ for the next prompt.
    while (used < pending_.size() && editor.state() == LineEditor::State::EDITING) {
      editor.Feed(static_cast<unsigned char>(pending_[used]), &show);
      ++used;
    }
    pending_.erase(0, used);
    Write(show);
    switch (editor.state()) {
      case LineEditor::State::DONE:
        return {End::LINE, editor.text()};
      case LineEditor::State::INTERRUPTED:
        return {End::INTERRUPTED, std::string()};
      case LineEditor::State::ENDED:
        return {End::ENDED, std::string()};
      case LineEditor::State::EDITING:
        break;
    }
    if (endOfInput_) return {End::ENDED, std::string()};
    const int ready = WaitForInput();
    if (ready < 0) return {End::ENDED, std::string()};
    if (ready == 0) {
      DrainWake(wakeFd_);
      continue;
    }
    if (!ReadMore()) return {End::ENDED, std::string()};
  }
}

Terminal::Input Terminal::ReadInputLine() {
  for (;;) {
    const size_t newline = pending_.find('\n');
    // A last line without a newline still counts once the input has ended. With "ab\r\ncd", the
    // first call returns "ab" and the second returns "cd" at end of input.
    if (newline != std::string::npos || (endOfInput_ && !pending_.empty())) {
      const size_t length = newline == std::string::npos ? pending_.size() : newline;
      std::string text;
      for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(pending_[i]);
        if (byte >= 0x20 && byte != 0x7F) text.push_back(pending_[i]);  // drops "\r" and the like
      }
      pending_.erase(0, newline == std::string::npos ? length : newline + 1);
      return {End::LINE, text};
    }
    if (endOfInput_) return {End::ENDED, std::string()};
    const int ready = WaitForInput();
    if (ready < 0) return {End::ENDED, std::string()};
    if (ready == 0) {
      DrainWake(wakeFd_);
      continue;
    }
    // The result can be ignored: a failure sets endOfInput_, and the next turn first hands out any
    // unfinished line.
    ReadMore();
  }
}

bool Terminal::WaitForLeaveOrWake() {
  if (!interactive_) {
    pollfd wake = {wakeFd_, POLLIN, 0};
    // With no wake descriptor, poll gets zero entries and serves as a 100 ms sleep.
    while (poll(&wake, wakeFd_ >= 0 ? 1 : 0, wakeFd_ >= 0 ? -1 : UNWOKEN_POLL_MS) < 0 &&
           errno == EINTR) {
    }
    return false;
  }
  for (;;) {
    for (const char c : pending_) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte == CTRL_C || byte == CTRL_D) {
        pending_.clear();
        return true;
      }
    }
    pending_.clear();  // other keys typed while the progress window is up are dropped
    if (endOfInput_) return true;
    const int ready = WaitForInput();
    if (ready < 0) return true;
    if (ready == 0) return false;
    if (!ReadMore()) return true;
  }
}

Terminal::RawMode::RawMode(Terminal& terminal) : terminal_(terminal) {
  if (!terminal_.interactive_ || tcgetattr(terminal_.inFd_, &saved_) != 0) return;
  termios raw = saved_;
  // Clearing ISIG turns Ctrl-C into byte 0x03, which WaitForLeaveOrWake looks for. Output flags
  // stay as they were, so "\n" is handled as before.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // A nested instance saves the already raw settings and puts those back; the outermost one
  // restores the originals. If the change fails, active_ stays false and nothing is restored.
  active_ = tcsetattr(terminal_.inFd_, TCSANOW, &raw) == 0;
}

Terminal::RawMode::~RawMode() {
  if (active_) tcsetattr(terminal_.inFd_, TCSANOW, &saved_);
}
