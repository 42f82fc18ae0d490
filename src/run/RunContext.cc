/*
 * Joins the run's shared parts to one condition variable, so that a stop, an error or a notice
 * ends the main thread's pause early. Each is recorded before the wake-up, so the woken thread
 * finds it.
 */
#include "run/RunContext.h"

void RunContext::RequestStop() {
  stopFlag = true;
  outgoingQueue.Wake();
  WakeWaitLoop();
}

void RunContext::SetError(const std::string& message, const std::string& detail, bool force,
                          bool clientUpdated, int32_t code) {
  error.Set(message, detail, force, clientUpdated, code);
  WakeWaitLoop();
}

void RunContext::PostNotice(const std::string& title, const std::string& text) {
  notices.Post(title, text);
  WakeWaitLoop();
}

void RunContext::WakeWaitLoop() {
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    wakeRequested_ = true;
  }
  // Both WaitForWake and WaitForStop may be waiting here with different conditions, so waking only
  // one could pick the wrong thread.
  wakeCondition_.notify_all();
}

void RunContext::WaitForWake(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(wakeMutex_);
  paused_ = true;
  // A wake requested before the pause began is still set and ends it at once; several requests
  // merge into one.
  wakeCondition_.wait_for(lock, timeout, [this] { return wakeRequested_; });
  paused_ = false;
  wakeRequested_ = false;
}

bool RunContext::WaitForStop(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(wakeMutex_);
  // RequestStop sets the flag before it takes the lock to notify, so the wake is never missed.
  return wakeCondition_.wait_for(lock, timeout, [this] { return stopFlag.load(); });
}

bool RunContext::WaitLoopPaused() {
  std::lock_guard<std::mutex> lock(wakeMutex_);
  return paused_;
}
