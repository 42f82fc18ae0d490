// The time limit on each wait for the far side while a connection is set up: the TCP connect,
// the proxy exchange and the TLS handshake. A running session's reads have none.
#ifndef BQCLI_NET_DEADLINE_H_
#define BQCLI_NET_DEADLINE_H_

#include <chrono>
#include <string>

#include "BuildConfig.h"

// How long each of the three set-up steps may wait for the far side (a build setting).
constexpr std::chrono::milliseconds CONNECT_TIMEOUT =
    std::chrono::seconds(BQ_CONNECT_TIMEOUT_SECONDS);

// A point in time by which a set-up step must be over, and the limit it was made from (for the
// log line that names it).
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : limit_(limit), end_(std::chrono::steady_clock::now() + limit) {}

  std::chrono::milliseconds limit() const { return limit_; }
  // What is left, never below zero.
  std::chrono::microseconds Remaining() const;
  bool Passed() const { return std::chrono::steady_clock::now() >= end_; }
  // The limit in seconds as a log line shows it: "30", or "0.25" for a quarter second.
  std::string LimitText() const;

 private:
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point end_;
};

// Waits until descriptor has one of events (POLLIN, POLLOUT) or is broken, or the deadline
// passes; EINTR does not end the wait. 1 when ready, 0 on time-out, -1 on error.
int PollUntil(int descriptor, short events, const Deadline& deadline);

#endif  // BQCLI_NET_DEADLINE_H_
