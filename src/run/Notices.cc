/*
 * Holds at most one burst at a time, moving it from waiting to shown to closed under one lock;
 * waiting_ and showing_ are never both true.
 */
#include "run/Notices.h"

void Notices::Post(const std::string& title, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (showing_) return;  // its window is up: this one is in the log
  if (waiting_) {
    ++first_.more;
    return;
  }
  first_ = Notice{title, text, 0};
  waiting_ = true;
}

bool Notices::Take(Notice* notice) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!waiting_) return false;
  *notice = std::move(first_);
  // The strings were moved out, which leaves them unspecified; this puts first_ back to a known
  // empty state.
  first_ = Notice();
  waiting_ = false;
  showing_ = true;
  return true;
}

void Notices::Shown() {
  std::lock_guard<std::mutex> lock(mutex_);
  showing_ = false;
}
