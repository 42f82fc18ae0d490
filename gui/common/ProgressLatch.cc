/*
 * Keeps the window's state under one mutex. A hide either marks the open window and wakes the
 * waiters, or is latched for the next Open to use up.
 */
#include "gui/common/ProgressLatch.h"

bool ProgressLatch::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (latched_) {
    latched_ = false;
    return false;
  }
  open_ = true;
  hideRequested_ = false;
  return true;
}

void ProgressLatch::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
  hideRequested_ = false;
}

bool ProgressLatch::Hide() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) {
      // A flag, not a count: two hides with no window open stop only one Open.
      latched_ = true;
      return false;
    }
    hideRequested_ = true;
  }
  hidden_.notify_all();
  return true;
}

void ProgressLatch::ForgetLatchedHide() {
  std::lock_guard<std::mutex> lock(mutex_);
  latched_ = false;
}

bool ProgressLatch::HideRequested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hideRequested_;
}

bool ProgressLatch::WaitForHide(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counted under the mutex, so another thread can see the new count only once the wait below has
  // released it.
  ++waiters_;
  bool hidden = true;
  if (timeout.count() < 0) {
    // The condition is tested before sleeping, so a hide that came earlier ends the wait at once.
    hidden_.wait(lock, [this] { return hideRequested_; });
  } else {
    hidden = hidden_.wait_for(lock, timeout, [this] { return hideRequested_; });
  }
  --waiters_;
  return hidden;
}

int ProgressLatch::Waiters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiters_;
}
