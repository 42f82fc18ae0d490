// The terminal the terminal module's dialogs use: the controlling terminal (/dev/tty), or,
// when the process has none, lines on standard input with text on standard error.
#ifndef BQCLI_GUI_TERMINAL_TERMINAL_H_
#define BQCLI_GUI_TERMINAL_TERMINAL_H_

#include <termios.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class Terminal {
 public:
  enum class End {
    LINE,         // a line was typed
    INTERRUPTED,  // Ctrl-C
    ENDED,        // Ctrl-D, end of input, hang-up, or the dialogs were cancelled
  };
  struct Input {
    End end;
    std::string text;
  };

  // The controlling terminal; without one, standard input and standard error (not owned).
  static std::unique_ptr<Terminal> OpenControlling();

  // A terminal over the given descriptors. interactive: a real terminal (raw keys, no echo,
  // escape of control keys); otherwise input is read as lines. owned: closed on destruction.
  Terminal(int inFd, int outFd, bool interactive, bool owned);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool interactive() const { return interactive_; }

  // Waits on wakeFd beside the input, and ends a wait for input with End::ENDED once
  // *cancelled is set. Both must outlive this object.
  void WatchCancel(int wakeFd, const std::atomic<bool>* cancelled);

  // Writes text as it is (the caller makes outside text visible first).
  void Write(std::string_view text);
  // The width of the terminal; 80 when unknown.
  int Columns() const;

  // Shows prompt and reads one line. echo false: nothing typed is shown. On a real terminal
  // the line is at most maxBytes long (longer input is refused as it is typed); read as a line
  // of input it may be longer and the caller checks. Control characters never reach the text.
  Input ReadLine(std::string_view prompt, bool echo, size_t maxBytes);

  // While the progress window is up: waits until the person asks to leave (Ctrl-C, Ctrl-D, or
  // hang-up; true) or wakeFd becomes readable (false; not drained). Other keys are dropped.
  // Without a terminal only wakeFd is watched.
  bool WaitForLeaveOrWake();

  // While it lives, a real terminal delivers keys at once, without echo or signals (Ctrl-C
  // arrives as a byte); the previous settings come back on destruction. Nests.
  class RawMode {
   public:
    explicit RawMode(Terminal& terminal);
    ~RawMode();
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

   private:
    Terminal& terminal_;
    bool active_ = false;
    termios saved_ = {};
  };

 private:
  // Waits until input or the wake descriptor is readable. 1: input readable; 0: woken;
  // -1: input failed or the dialogs are cancelled.
  int WaitForInput();
  // Reads what is available into pending_; false at end of input or on an error.
  bool ReadMore();
  Input ReadKeys(bool echo, size_t maxBytes);
  Input ReadInputLine();
  bool Cancelled() const;

  const int inFd_;
  const int outFd_;
  const bool interactive_;
  const bool owned_;
  int wakeFd_ = -1;
  const std::atomic<bool>* cancelled_ = nullptr;
  std::string pending_;  // bytes read but not used yet (typed ahead, or the rest of a line)
  bool endOfInput_ = false;
};

#endif  // BQCLI_GUI_TERMINAL_TERMINAL_H_
