// The send thread: the outgoing queue in order, upload chunks when idle, heartbeats.
#include <time.h>

#include <chrono>
#include <cmath>
#include <iostream>

#include "log/ConsoleGate.h"
#include "proto/Frame.h"
#include "proto/MessageBuilders.h"
#include "session/ChannelThreads.h"

namespace {

// The frame bytes the send thread gathers into one write at most (give or take the last
// message): one TLS record's worth.
constexpr size_t WRITE_BATCH_BYTES = 16 * 1024;

// The heartbeat's clock, read once per idle pass. Monotonic, so that a wall clock set back
// does not hold the heartbeats until it catches up (the messages still carry the time of
// day); coarse (a few milliseconds fine), so that it never needs a system call, which an
// upload would pay for every chunk.
double MonotonicSeconds() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

bool ChannelThreads::WriteOutgoing(WireMessage& message) {
  DeriveMessageType(message);
  TraceMessage(run_.outgoingQueue, message);
  if (channel_->WriteMessage(message)) return true;
  return OnWriteFailed();
}

bool ChannelThreads::WriteQueued(WireMessagePtr message, FrameBatch& batch) {
  batch.Clear();
  for (; message; message = run_.outgoingQueue.Pop()) {
    DeriveMessageType(*message);
    // A large message goes out on its own, after what was gathered before it, rather than be
    // copied into the batch.
    if (message->ByteSizeLong() >= WRITE_BATCH_BYTES) {
      if (!batch.empty() && !WriteBatch(batch)) return false;
      return WriteOutgoing(*message);
    }
    TraceMessage(run_.outgoingQueue, *message);
    batch.Add(*message);  // always framed at this size
    if (batch.size() >= WRITE_BATCH_BYTES) break;
  }
  return WriteBatch(batch);
}

bool ChannelThreads::WriteBatch(const FrameBatch& batch) {
  return channel_->WriteFrames(batch) || OnWriteFailed();
}

bool ChannelThreads::OnWriteFailed() {
  // Our own disconnect at the end of the session is no lost connection.
  if (channel_->DisconnectRequested()) {
    LOG_INFO("Failed to write a message to the SSL connection.  Thread exiting.");
    run_.RequestStop();
  } else {
    LOG_ERROR("Failed to write a message to the SSL connection.  Thread exiting.");
    OnConnectionLost();
  }
  return false;
}

int ChannelThreads::SSLSendThreadProc() {
  ConsoleCopyGate().Write("SSLSendThreadProc:\n", /*flush=*/true);
  LOG_DEBUG("SSLSendThreadProc Entering.");
  HeartbeatSchedule heartbeat(heartbeatSeconds, MonotonicSeconds());
  FrameBatch batch;  // reused for every write, so it allocates once
  while (!run_.stopFlag) {
    try {
      {
        // Held from taking the message to the end of its write: a display relay writing
        // directly (OutgoingQueue::PushOrWrite) can then never overtake it.
        std::unique_lock<std::mutex> wire = run_.outgoingQueue.LockWire();
        if (WireMessagePtr message = run_.outgoingQueue.Pop()) {
          if (!WriteQueued(std::move(message), batch)) return 0;
          continue;  // a backlog goes out back to back
        }
      }
      // Idle: the next upload chunks, else wait for a message until the heartbeat is due. A
      // message, an upload's start (it queues the begin) and the stop (RequestStop) all wake
      // it, so an idle session costs one wake-up per heartbeat here. Chunks just queued are
      // taken at once, so they alternate with idle passes and whatever other parts queue
      // meanwhile goes out between two passes.
      const bool queued = transfers_.ServeUploads();
      const double wait = queued ? 0 : heartbeat.SecondsUntilDue(MonotonicSeconds());
      run_.outgoingQueue.WaitForMessage(
          std::chrono::milliseconds(static_cast<int64_t>(std::ceil(wait * 1000))));
      const double now = MonotonicSeconds();
      if (heartbeat.Due(now)) {
        LOG_DEBUG("SSLSendThreadProc sending heartbeat timestamp.");
        QueueMessage(run_.outgoingQueue, MakeTimestamp(/*request=*/true));
        heartbeat.Sent(now);
      }
    } catch (...) {
      LOG_INFO("Exception caught in SSLSendThreadProc.");
    }
  }
  LOG_DEBUG("SSLSendThreadProc Exiting.");
  run_.RequestStop();
  return 0;
}
