/*
 * Hands messages from many threads to whoever writes to the connection, in order, and counts the
 * display bytes waiting so that producers can be held back. Push and the two pops work under
 * mutex_; condition variables signal arrivals and regained display room. PushOrWrite may bypass
 * the queue, which keeps the order only if takers hold the wire lock from pop to the end of the
 * write. The lock order is wireMutex_ first, then mutex_.
 */
#include "proto/OutgoingQueue.h"

namespace {

int64_t DisplaySize(const WireMessage& message) {
  return message.has_display() ? static_cast<int64_t>(message.display().display_data().size()) : 0;
}

}  // namespace

void OutgoingQueue::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
}

bool OutgoingQueue::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

void OutgoingQueue::Push(WireMessagePtr message) {
  // Measured before the move below, after which message is null.
  const int64_t displaySize = DisplaySize(*message);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return;  // the message is destroyed here, unsent
    items_.push_back(std::move(message));
    displayBytes_ += displaySize;
  }
  arrived_.notify_one();
}

// The caller must have checked that items_ is not empty. With a waiter and 1048577 display bytes
// queued, taking a 1-byte display message leaves 1048576, exactly the limit, so *room becomes
// true. The callers notify after unlocking.
WireMessagePtr OutgoingQueue::TakeFront(bool* room) {
  WireMessagePtr front = std::move(items_.front());
  items_.pop_front();
  const int64_t displaySize = DisplaySize(*front);
  if (displaySize > 0) {
    displayBytes_ -= displaySize;
    *room = displayRoomWaiters_ > 0 && displayBytes_ <= OUTGOING_DISPLAY_LIMIT_BYTES;
  }
  return front;
}

WireMessagePtr OutgoingQueue::Pop() {
  bool room = false;
  WireMessagePtr front;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return nullptr;
    front = TakeFront(&room);
  }
  if (room) displayRoom_.notify_all();
  return front;
}

WireMessagePtr OutgoingQueue::PopWait(std::chrono::milliseconds timeout) {
  bool room = false;
  WireMessagePtr front;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Testing woken_ catches a Wake that came before this wait began, when there was nobody to
    // notify.
    arrived_.wait_for(lock, timeout, [this] { return !items_.empty() || woken_; });
    // Cleared even if a message ended the wait, so one Wake never ends two waits.
    woken_ = false;
    if (items_.empty()) return nullptr;
    front = TakeFront(&room);
  }
  if (room) displayRoom_.notify_all();
  return front;
}

void OutgoingQueue::WaitForMessage(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  arrived_.wait_for(lock, timeout, [this] { return !items_.empty() || woken_; });
  woken_ = false;
}

std::unique_lock<std::mutex> OutgoingQueue::LockWire() {
  return std::unique_lock<std::mutex>(wireMutex_);
}

void OutgoingQueue::SetWriter(Writer writer) {
  std::lock_guard<std::mutex> wire(wireMutex_);
  writer_ = std::move(writer);
}

void OutgoingQueue::PushOrWrite(WireMessagePtr message) {
  // A writer busy on the wire means the send thread (or another relay) is at work: queue
  // behind it rather than wait.
  std::unique_lock<std::mutex> wire(wireMutex_, std::try_to_lock);
  if (wire.owns_lock() && writer_) {
    bool direct = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!open_) return;  // discarded unsent, as Push would
      direct = items_.empty();
    }
    // Whatever is queued from here on goes out after this message: taking it needs the wire.
    if (direct) {
      writer_(*message);
      return;
    }
  }
  // Push needs only mutex_; freeing the wire first lets the taker it wakes start writing at once.
  if (wire.owns_lock()) wire.unlock();
  Push(std::move(message));
}

void OutgoingQueue::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  arrived_.notify_all();
  displayRoom_.notify_all();
}

size_t OutgoingQueue::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

int64_t OutgoingQueue::DisplayBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return displayBytes_;
}

bool OutgoingQueue::WaitForDisplayRoom(std::chrono::milliseconds timeout,
                                       const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counted under mutex_, so TakeFront sees this waiter and reports room.
  ++displayRoomWaiters_;
  displayRoom_.wait_for(lock, timeout,
                        [&] { return displayBytes_ <= OUTGOING_DISPLAY_LIMIT_BYTES || stop(); });
  --displayRoomWaiters_;
  // Tests the room again rather than the reason for waking: a stop that coincides with free room
  // still returns true.
  return displayBytes_ <= OUTGOING_DISPLAY_LIMIT_BYTES;
}

void OutgoingQueue::WakeDisplayWaiters() {
  // Taking the lock orders the wake-up after any waiter's check of its stop condition.
  { std::lock_guard<std::mutex> lock(mutex_); }
  displayRoom_.notify_all();
}
