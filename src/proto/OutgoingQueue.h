// The first-in-first-out queue through which every part of a session sends to the server.
#ifndef BQCLI_PROTO_OUTGOING_QUEUE_H_
#define BQCLI_PROTO_OUTGOING_QUEUE_H_

#include <condition_variable>
#include <chrono>
#include <deque>
#include <mutex>

#include "proto/WireMessage.h"

// Owned by Main. Messages appended before the first connection of a run opens it are
// discarded. Any thread may append; the send thread takes. Messages still queued when the
// queue is destroyed are dropped unsent.
class OutgoingQueue {
 public:
  OutgoingQueue() = default;
  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;

  // Starts accepting messages (done by every server connection set-up).
  void Open();
  bool IsOpen() const;

  // Appends message at the back, taking ownership; discards it while the queue is not open.
  void Push(WireMessagePtr message);
  // The oldest message, or null when the queue is empty.
  WireMessagePtr Pop();
  // As Pop, but first waits up to timeout for a message to arrive, or for Wake.
  WireMessagePtr PopWait(std::chrono::milliseconds timeout);
  // Ends the current PopWait at once (or the next one, when none waits), with or without a
  // message: the waiting thread has something else to look at, such as a stop flag.
  void Wake();
  size_t Size() const;

 private:
  mutable std::mutex mutex_;  // guards open_, woken_ and items_
  std::condition_variable arrived_;
  bool open_ = false;
  bool woken_ = false;
  std::deque<WireMessagePtr> items_;
};

// Appends message to queue; ownership passes to the queue (see OutgoingQueue::Push).
inline void QueueMessage(OutgoingQueue& queue, WireMessagePtr message) {
  queue.Push(std::move(message));
}

#endif  // BQCLI_PROTO_OUTGOING_QUEUE_H_
