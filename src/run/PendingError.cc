/*
 * Keeps one error report under a mutex, with an atomic flag beside it that can be polled without
 * the lock. Writers fill in the report first and raise the flag last.
 */
#include "run/PendingError.h"

void PendingError::Set(const std::string& message, const std::string& detail, bool force,
                       bool clientUpdated, int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (force || !pending_.load()) {
    report_.message = message;
    report_.detail = detail;
    report_.code = code;
    // Pairs with the acquire load in IsPending: a thread that sees true there gets this report, or
    // a later state, from Snapshot.
    pending_.store(true, std::memory_order_release);
  }
  report_.clientUpdated = clientUpdated;
}

void PendingError::Replace(const std::string& message, const std::string& detail, int32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  report_.message = message;
  report_.detail = detail;
  report_.code = code;
  pending_.store(true, std::memory_order_release);
}

void PendingError::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.store(false);
  report_ = ErrorReport();
}

// The check and the clearing share one lock, so no error can be recorded between them. The code
// and the client-updated mark are kept.
bool PendingError::ClearUnlessPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.load()) return false;
  report_.message.clear();
  report_.detail.clear();
  return true;
}

ErrorReport PendingError::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return report_;
}

bool PendingError::ClientUpdated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return report_.clientUpdated;
}

void PendingError::SetClientUpdated(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  report_.clientUpdated = on;
}
