/*
 * Passes lines to a stream, or queues them while a count of holders is above zero. The last Open
 * empties the queue under the same mutex that Write takes, so a new line cannot overtake the held
 * ones.
 */
#include "log/ConsoleGate.h"

#include <unistd.h>

#include <iostream>

ConsoleGate::ConsoleGate(std::ostream& out, bool enabled, size_t maxHeld)
    : enabled_(enabled), maxHeld_(maxHeld), out_(out) {}

void ConsoleGate::Write(const std::string& line, bool flush) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (holders_ > 0) {
    if (held_.size() < maxHeld_) {
      held_.push_back(line);
    } else {
      ++dropped_;
    }
    return;
  }
  out_ << line;
  if (flush) out_.flush();
}

void ConsoleGate::Close() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  ++holders_;
}

void ConsoleGate::Open() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Invariant: every Open follows its Close (Hold pairs them).
  if (holders_ == 0 || --holders_ > 0) return;
  for (const std::string& line : held_) out_ << line;
  held_.clear();
  if (dropped_ > 0) {
    out_ << "(" << dropped_ << " more log lines came while a dialog was up; session.log has them)"
         << '\n';
    dropped_ = 0;
  }
  out_.flush();
}

ConsoleGate& ConsoleCopyGate() {
  // Made on the first call; output sent to a pipe or a file is not held back.
  static ConsoleGate gate(std::cout, isatty(STDOUT_FILENO) == 1);
  return gate;
}
