/*
 * Stopping takes two steps: Raise wakes threads blocked in WaitReady, and CloseAndWait then waits
 * for the calls inside the gate to leave. Raising must come first, or a call polling without a
 * limit could hold the gate forever.
 */
#include "common/StopSignal.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace bqplugin {

StopSignal::StopSignal() : event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::Raise() {
  const uint64_t one = 1;
  ssize_t written;
  do {
    // The counter is never read back to zero, so the descriptor stays readable for later polls
    // too.
    written = write(event_.Get(), &one, sizeof one);
  } while (written < 0 && errno == EINTR);
}

Readiness WaitReady(int fd, short events, const StopSignal& stop, int timeoutMs, int watchFd) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd fds[3] = {{stop.Fd(), POLLIN, 0}, {fd, events, 0}, {watchFd, POLLIN, 0}};
  const nfds_t count = watchFd >= 0 ? 3 : 2;
  for (;;) {
    int wait = timeoutMs;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Recomputed on each pass so that interruptions do not extend the limit: 300 ms into a 1000
      // ms wait, the next poll gets about 700.
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    const int result = poll(fds, count, wait);
    if (result < 0) {
      if (errno == EINTR) continue;
      return Readiness::FAILED;
    }
    if (fds[0].revents != 0) return Readiness::STOPPED;
    // An error or hang-up on fd counts as ready: the read or write that follows reports it.
    if (fds[1].revents != 0) return Readiness::READY;
    if (count == 3 && fds[2].revents != 0) return Readiness::WATCHED;
    if (result == 0) return Readiness::TIMEOUT;
  }
}

bool UseGate::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  ++users_;
  return true;
}

void UseGate::Leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--users_ == 0) empty_.notify_all();
}

bool UseGate::CloseAndWait() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) return false;
  // Set before waiting, because the wait releases the mutex: new callers are now refused and
  // users_ can only fall. A thread still inside the gate must not call this, since it would wait
  // for itself.
  closed_ = true;
  empty_.wait(lock, [this] { return users_ == 0; });
  return true;
}

bool UseGate::Closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

}  // namespace bqplugin
