#include "app/Interrupt.h"

#include <signal.h>

#include <atomic>

namespace {

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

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
  sigaction(SIGINT, &action, nullptr);
}

bool InterruptRequested() { return interrupted.load(); }

void RemoveInterruptHandler() {
  signal(SIGINT, SIG_DFL);
  interrupted = false;
}
