#include "app/Interrupt.h"

#include <signal.h>

#include <atomic>

namespace {

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
// What SIGINT did before the handler was installed; main thread only.
struct sigaction before = [] {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  return action;
}();

void OnInterrupt(int signal) {
  if (interrupted.exchange(true)) {
    // Asked twice: the person does not want to wait for the session to end.
    ::signal(signal, SIG_DFL);
    raise(signal);
  }
}

}  // namespace

void InstallInterruptHandler() {
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction previous = {};
  sigaction(SIGINT, &action, &previous);
  if (previous.sa_handler != OnInterrupt) before = previous;
}

bool InterruptRequested() { return interrupted.load(); }

void RemoveInterruptHandler() {
  struct sigaction current = {};
  sigaction(SIGINT, nullptr, &current);
  // A SIGINT the process was started to ignore stays ignored.
  if (current.sa_handler == OnInterrupt) sigaction(SIGINT, &before, nullptr);
  interrupted = false;
}
