/*
 * Works out the time left to a steady-clock end point and polls one descriptor until then, taking
 * the remainder afresh on each pass so that interruptions do not lengthen the wait.
 */
#include "net/Deadline.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>

std::chrono::microseconds Deadline::Remaining() const {
  const auto left = end_ - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::chrono::microseconds(0);
  return std::chrono::duration_cast<std::chrono::microseconds>(left);
}

std::string Deadline::LimitText() const {
  char text[32];
  snprintf(text, sizeof text, "%g", static_cast<double>(limit_.count()) / 1000.0);
  return text;
}

int PollUntil(int descriptor, short events, const Deadline& deadline) {
  for (;;) {
    const std::chrono::microseconds left = deadline.Remaining();
    pollfd entry = {};
    entry.fd = descriptor;
    entry.events = events;
    // 1500000 microseconds left become 1 s and 500000000 ns. With nothing left the poll still
    // looks once, so a ready descriptor yields 1.
    const timespec timeout = {static_cast<time_t>(left.count() / 1'000'000),
                              static_cast<long>(left.count() % 1'000'000) * 1000};
    const int ready = ppoll(&entry, 1, &timeout, nullptr);
    if (ready > 0) return 1;
    if (ready == 0) {
      // Remaining() drops fractions of a microsecond, so the poll can end just before end_.
      if (deadline.Passed()) return 0;
      continue;  // woken a hair early
    }
    if (errno != EINTR) return -1;
  }
}
