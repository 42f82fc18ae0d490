// The first-in-first-out queue through which every part of a session sends to the server.
#ifndef BQCLI_PROTO_OUTGOING_QUEUE_H_
#define BQCLI_PROTO_OUTGOING_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "proto/WireMessage.h"

// While more than this much Display data waits in the queue, the display relays stop reading
// from their plug-ins, so that a display agent producing faster than the connection sends
// meets back-pressure instead of filling the client's memory.
constexpr int64_t OUTGOING_DISPLAY_LIMIT_BYTES = 1 << 20;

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
  // Waits up to timeout for a message to arrive, or for Wake, and leaves it queued.
  void WaitForMessage(std::chrono::milliseconds timeout);

  // Writes one message to the connection: false when the write failed (the writer has then
  // dealt with the failure). Runs with the wire lock held.
  using Writer = std::function<bool(WireMessage&)>;
  // The lock that whoever writes to the connection holds from taking a message to the end of
  // its write, so that messages leave in queue order even when one skips the queue. Never
  // taken while mutex_ is held.
  std::unique_lock<std::mutex> LockWire();
  // The writer for PushOrWrite, or none (empty). Taking the wire lock, clearing it waits for
  // a write under way: once it returns the old writer is no longer used.
  void SetWriter(Writer writer);
  // Writes message at once through the writer when nothing is queued ahead of it and no other
  // write is under way, saving the hand-off to the send thread; else (or with no writer)
  // appends it as Push does. The caller may block in the write.
  void PushOrWrite(WireMessagePtr message);
  // Ends the current PopWait at once (or the next one, when none waits), with or without a
  // message: the waiting thread has something else to look at, such as a stop flag. Also
  // wakes every WaitForDisplayRoom.
  void Wake();
  size_t Size() const;

  // The bytes of display data in the queued Display messages.
  int64_t DisplayBytes() const;
  // Waits until at most OUTGOING_DISPLAY_LIMIT_BYTES of display data are queued (true), or
  // until stop() holds or timeout passes (false without room). stop is called with the
  // queue's lock held: it may only read flags. Whoever sets such a flag calls
  // WakeDisplayWaiters (or Wake) afterwards.
  bool WaitForDisplayRoom(std::chrono::milliseconds timeout, const std::function<bool()>& stop);
  // Makes every WaitForDisplayRoom look at its stop condition again.
  void WakeDisplayWaiters();

 private:
  // Takes the front message off, keeping the display count (mutex_ held). Sets *room when a
  // WaitForDisplayRoom waits and there is room now.
  WireMessagePtr TakeFront(bool* room);

  std::mutex wireMutex_;  // the wire lock (LockWire); guards writer_
  Writer writer_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable arrived_;
  std::condition_variable displayRoom_;  // notified when display data falls to the limit
  bool open_ = false;
  bool woken_ = false;
  std::deque<WireMessagePtr> items_;
  int64_t displayBytes_ = 0;    // display data in items_
  int displayRoomWaiters_ = 0;  // threads inside WaitForDisplayRoom
};

// Appends message to queue; ownership passes to the queue (see OutgoingQueue::Push).
inline void QueueMessage(OutgoingQueue& queue, WireMessagePtr message) {
  queue.Push(std::move(message));
}

#endif  // BQCLI_PROTO_OUTGOING_QUEUE_H_
