// The two threads that carry a running session's traffic over its one TLS connection.
#ifndef BQCLI_SESSION_CHANNEL_THREADS_H_
#define BQCLI_SESSION_CHANNEL_THREADS_H_

#include <cstdint>

class Main;

// Most data in one upload chunk.
constexpr int32_t UPLOAD_CHUNK_BYTES = 1024;
// Above this many pending display bytes the receive thread reads nothing more.
constexpr int64_t DISPLAY_BACKLOG_LIMIT_BYTES = 16384;

// Starts the send thread, then the receive thread, through Main::StartThread (EndSession joins
// them). A thread that cannot be created is reported on standard output; always true.
bool StartChannelThreads(Main& main);

// Writes the outgoing queue to the channel in order, serves the started uploads one chunk per
// idle pass, and queues a heartbeat when idle for main.heartbeatSeconds. Ends at the stop flag,
// or with OnConnectionLost when a write fails.
int SSLSendThreadProc(Main* main);
// Reads one message after another and hands each to ProcessIncomingMessage, holding back while
// the display relay is behind. Ends at the stop flag, or with OnConnectionLost when the
// connection closes or fails.
int SSLReceiveThreadProc(Main* main);

// Records "connection interrupted" (unless another error is pending) and stops the session.
void OnConnectionLost(Main& main);

// One pass over the uploads (send thread, takes the uploads lock): queues the next chunk of the
// first started upload that has data left, after the end of every finished one before it.
// An upload whose file yields nothing before its size is reached is cancelled. True when
// something was queued.
bool ServeUploads(Main& main);

// When the idle send thread sends its next heartbeat: more than interval seconds after the
// thread started, or after the whole second at which the last heartbeat was queued.
class HeartbeatSchedule {
 public:
  HeartbeatSchedule(double intervalSeconds, double startSeconds)
      : interval_(intervalSeconds), start_(startSeconds) {}
  bool Due(double nowSeconds) const { return nowSeconds - start_ > interval_; }
  // A heartbeat was queued at the whole second queuedSecond.
  void Sent(int64_t queuedSecond) { start_ = static_cast<double>(queuedSecond); }
  // How long an idle thread may wait and still find the heartbeat due when it wakes.
  double SecondsUntilDue(double nowSeconds) const;

 private:
  double interval_;
  double start_;
};

#endif  // BQCLI_SESSION_CHANNEL_THREADS_H_
