// The two threads that carry a running session's traffic over its one TLS connection.
#ifndef BQCLI_SESSION_CHANNEL_THREADS_H_
#define BQCLI_SESSION_CHANNEL_THREADS_H_

#include <cmath>
#include <cstdint>
#include <functional>
#include <thread>

#include "media/MediaRelays.h"
#include "net/SecureChannel.h"
#include "proto/Frame.h"
#include "run/RunContext.h"
#include "transfer/Dispatcher.h"
#include "transfer/Transfers.h"

// Above this many pending display bytes the receive thread reads nothing more.
constexpr int64_t DISPLAY_BACKLOG_LIMIT_BYTES = 16384;

// One framed message from channel (SecureChannel::ReadMessage).
WireMessagePtr ReadChannelMessage(SecureChannel& channel);

// Owned by Main, after the objects it uses, so that its destructor (which joins the threads)
// runs before theirs.
class ChannelThreads {
 public:
  ChannelThreads(RunContext& run, Transfers& transfers, MediaRelays& media, Dispatcher& dispatcher)
      : run_(run), transfers_(transfers), media_(media), dispatcher_(dispatcher) {}
  ~ChannelThreads() { Join(); }
  ChannelThreads(const ChannelThreads&) = delete;
  ChannelThreads& operator=(const ChannelThreads&) = delete;

  // Starts the send thread, then the receive thread, over channel, which must stay open until
  // Join returns. A thread that cannot be created is reported on standard output; always true.
  // Once per run.
  bool StartChannelThreads(SecureChannel& channel);
  // Waits for both threads (after the run's stop flag is set and the channel disconnected).
  void Join();

  // How long the send thread stays idle before it sends a heartbeat; set before the threads
  // start.
  double heartbeatSeconds = 15.0;
  // Above this many pending display bytes the receive thread reads nothing more; set before the
  // threads start (the benchmark measures other values).
  int64_t displayBacklogLimit = DISPLAY_BACKLOG_LIMIT_BYTES;
  // How the receive thread reads one message; tests wrap it to fail in the middle of a frame.
  // Set before the threads start.
  std::function<WireMessagePtr(SecureChannel&)> readMessage = ReadChannelMessage;

 private:
  // Writes the outgoing queue to the channel in order, serves the started uploads one chunk per
  // idle pass, and queues a heartbeat when idle for heartbeatSeconds. Ends at the stop flag, or
  // with OnConnectionLost when a write fails.
  int SSLSendThreadProc();
  // Reads one message after another and hands each to the dispatcher, holding back while the
  // display relays are behind. Ends at the stop flag; with OnConnectionLost when the connection
  // closes or fails, or a read throws (the stream may be inside a frame then), unless the
  // channel was disconnected on purpose. An exception from handling a whole message is
  // logged and the loop goes on.
  int SSLReceiveThreadProc();
  // Derives the type of message, traces it and writes it to the channel, with the wire lock
  // held (the send thread's, or a display relay's through OutgoingQueue::PushOrWrite). On a
  // failure logs it and ends the session (a lost connection unless we disconnected); false.
  bool WriteOutgoing(WireMessage& message);
  // With the wire lock held: writes message and whatever else is queued now behind it, in
  // order, gathered into batch so that messages ready together leave in one write (about a
  // TLS record's worth at a time). Never waits for more: a lone message leaves at once. False
  // as WriteOutgoing.
  bool WriteQueued(WireMessagePtr message, FrameBatch& batch);
  // Writes the gathered frames; false as WriteOutgoing.
  bool WriteBatch(const FrameBatch& batch);
  // Logs a failed write and ends the session (a lost connection unless we disconnected);
  // false.
  bool OnWriteFailed();
  // Records "connection interrupted" (unless another error is pending) and stops the session.
  void OnConnectionLost();

  RunContext& run_;
  Transfers& transfers_;
  MediaRelays& media_;
  Dispatcher& dispatcher_;
  SecureChannel* channel_ = nullptr;  // set by StartChannelThreads before the threads start
  std::thread sendThread_;
  std::thread receiveThread_;
};

// When the idle send thread sends its next heartbeat: more than interval seconds after the
// thread started, or after the whole second at which the last heartbeat was queued. Every time
// passed in is read from one clock, a monotonic one in the send thread.
class HeartbeatSchedule {
 public:
  HeartbeatSchedule(double intervalSeconds, double startSeconds)
      : interval_(intervalSeconds), start_(startSeconds) {}
  bool Due(double nowSeconds) const { return nowSeconds - start_ > interval_; }
  // A heartbeat was queued at nowSeconds; the next interval counts from its whole second.
  void Sent(double nowSeconds) { start_ = std::floor(nowSeconds); }
  // How long an idle thread may wait and still find the heartbeat due when it wakes.
  double SecondsUntilDue(double nowSeconds) const;

 private:
  double interval_;
  double start_;
};

#endif  // BQCLI_SESSION_CHANNEL_THREADS_H_
