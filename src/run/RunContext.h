// What the subsystems of one run share: the outgoing queue (and through it the server copies of
// log lines), the stop signal, the wait loop's wake-up, the pending error, the notices and the
// GUI.
#ifndef BQCLI_RUN_RUN_CONTEXT_H_
#define BQCLI_RUN_RUN_CONTEXT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "bq/ClientGui.h"
#include "proto/OutgoingQueue.h"
#include "proto/Trace.h"
#include "run/Notices.h"
#include "run/PendingError.h"

// Lines written by the operations of a run also go to the server as Log messages.
#define RUN_LOG(run, level, expr) BQ_LOG_COPY((run).outgoingQueue, level, expr)
#define RUN_LOG_ERROR(run, expr) RUN_LOG(run, LogLevel::ERROR, expr)
#define RUN_LOG_INFO(run, expr) RUN_LOG(run, LogLevel::INFO, expr)
#define RUN_LOG_DEBUG(run, expr) RUN_LOG(run, LogLevel::DEBUG, expr)
#define RUN_LOG_STATUS(run, expr) RUN_LOG(run, LogLevel::STATUS, expr)

// Owned by Main and created before, destroyed after, every subsystem object that holds a
// reference to it. Any thread may use it unless a comment says otherwise.
class RunContext {
 public:
  RunContext() = default;
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  // Sets the stop flag and wakes every waiting thread of the run (the send thread through the
  // queue, the wait loop), so that each sees it at once.
  void RequestStop();
  bool StopRequested() const { return stopFlag.load(); }

  // Records an error (see PendingError::Set) and wakes the wait loop to show it.
  void SetError(const std::string& message, const std::string& detail, bool force,
                bool clientUpdated, int32_t code);
  void ClearError() { error.Clear(); }
  // Records a notice that does not end the session (see Notices) and wakes the wait loop to
  // show it.
  void PostNotice(const std::string& title, const std::string& text);

  // Wakes the wait loop now: an error, a file request or the end of the session waits.
  void WakeWaitLoop();
  // The wait loop's pause: returns after timeout, or earlier when woken (main thread).
  void WaitForWake(std::chrono::milliseconds timeout);
  // Returns after timeout, or at once when the stop is requested; whether it was. Leaves the
  // wait loop's wake-up for the wait loop.
  bool WaitForStop(std::chrono::milliseconds timeout);
  // Whether the wait loop is in its pause now, having looked at everything once more.
  bool WaitLoopPaused();

  OutgoingQueue outgoingQueue;
  PendingError error;                 // any thread records; the main thread shows
  Notices notices;                    // any thread records; the main thread shows
  std::atomic<bool> stopFlag{false};  // ends the channel threads, the relays and the wait loop
  // Set when the server ended the session for idleness (receive thread) and exchanged with
  // the GUI module (main thread).
  std::atomic<bool> idleTimeout{false};
  // The GUI object of the run, owned by its module, or null. Written by the main thread
  // before any other thread of the run starts and after they have all ended.
  ClientGui* gui = nullptr;

 private:
  // Guards wakeRequested_ and paused_; taken to announce stopFlag to waiters.
  std::mutex wakeMutex_;
  std::condition_variable wakeCondition_;
  bool wakeRequested_ = false;
  bool paused_ = false;
};

#endif  // BQCLI_RUN_RUN_CONTEXT_H_
