// The state of a module's progress window, with the latching hide the module contract asks for.
#ifndef BQCLI_GUI_COMMON_PROGRESS_LATCH_H_
#define BQCLI_GUI_COMMON_PROGRESS_LATCH_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

// ShowProgress calls Open and Close around its window; HideProgress calls Hide from any thread.
// A hide that finds no open window is latched and makes the next Open fail (the window is not
// shown), unless the main thread shows another window first (ForgetLatchedHide). All
// operations are safe on every thread.
class ProgressLatch {
 public:
  ProgressLatch() = default;
  ProgressLatch(const ProgressLatch&) = delete;
  ProgressLatch& operator=(const ProgressLatch&) = delete;

  // Opens the window. False when a latched hide was waiting: the hide is used up and the window
  // must not open.
  bool Open();
  // The window has closed.
  void Close();
  // Hides the open window, or latches the hide when none is open. True when a window was open.
  bool Hide();
  // Another window is shown: a latched hide is forgotten.
  void ForgetLatchedHide();
  // Whether the open window has been hidden since Open.
  bool HideRequested() const;
  // Waits until the open window is hidden; true when it was, false when the timeout passed
  // first. A negative timeout waits without limit.
  bool WaitForHide(std::chrono::milliseconds timeout);
  // How many threads are in WaitForHide now.
  int Waiters() const;

 private:
  mutable std::mutex mutex_;  // guards the three flags and the count below
  std::condition_variable hidden_;
  bool open_ = false;
  bool hideRequested_ = false;
  bool latched_ = false;
  int waiters_ = 0;
};

#endif  // BQCLI_GUI_COMMON_PROGRESS_LATCH_H_
