// How a plug-in's Stop reaches the threads blocked in its Read and Write: a flag that also
// wakes every poll on it, and a gate that Stop closes before it releases what they use.
#ifndef BQCLI_PLUGINS_COMMON_STOP_SIGNAL_H_
#define BQCLI_PLUGINS_COMMON_STOP_SIGNAL_H_

#include <condition_variable>
#include <mutex>

#include "common/UniqueFd.h"

namespace bqplugin {

// Once raised it stays raised, and its descriptor stays readable for every poll.
class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // False when the descriptor could not be made; the plug-in must then refuse to start.
  bool Valid() const { return event_.Valid(); }
  void Raise();
  int Fd() const { return event_.Get(); }

 private:
  UniqueFd event_;  // an eventfd that is written once and never read
};

enum class Readiness {
  READY,    // fd is ready for the events asked
  STOPPED,  // the stop signal was raised
  WATCHED,  // watchFd became readable (a child's pidfd: the child exited)
  TIMEOUT,
  FAILED,  // poll itself failed; errno says why
};

// Waits until fd is ready for events (POLLIN, POLLOUT), stop is raised, watchFd (when not -1)
// becomes readable, or timeoutMs passes (-1: no limit). A stop wins over everything else.
Readiness WaitReady(int fd, short events, const StopSignal& stop, int timeoutMs, int watchFd = -1);

// Counts the calls that are using a plug-in's descriptors. Read and Write enter it; Stop closes
// it and waits until every call inside has left, after which it may close the descriptors.
class UseGate {
 public:
  UseGate() = default;
  UseGate(const UseGate&) = delete;
  UseGate& operator=(const UseGate&) = delete;

  // False once the gate is closed; the caller must not touch the descriptors then.
  bool Enter();
  void Leave();
  // Closes the gate and waits for the calls inside to leave. False when it was closed already.
  bool CloseAndWait();
  bool Closed();

 private:
  std::mutex mutex_;               // guards users_ and closed_
  std::condition_variable empty_;  // signalled when users_ drops to 0
  int users_ = 0;
  bool closed_ = false;
};

// Enters a gate for one scope.
class GateUse {
 public:
  explicit GateUse(UseGate& gate) : gate_(gate), entered_(gate.Enter()) {}
  ~GateUse() {
    if (entered_) gate_.Leave();
  }
  GateUse(const GateUse&) = delete;
  GateUse& operator=(const GateUse&) = delete;
  bool Entered() const { return entered_; }

 private:
  UseGate& gate_;
  const bool entered_;
};

}  // namespace bqplugin

#endif  // BQCLI_PLUGINS_COMMON_STOP_SIGNAL_H_
