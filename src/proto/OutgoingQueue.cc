#include "proto/OutgoingQueue.h"

void OutgoingQueue::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
}

bool OutgoingQueue::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

void OutgoingQueue::Push(WireMessagePtr message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return;  // the message is destroyed here, unsent
    items_.push_back(std::move(message));
  }
  arrived_.notify_one();
}

WireMessagePtr OutgoingQueue::Pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (items_.empty()) return nullptr;
  WireMessagePtr front = std::move(items_.front());
  items_.pop_front();
  return front;
}

WireMessagePtr OutgoingQueue::PopWait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  arrived_.wait_for(lock, timeout, [this] { return !items_.empty() || woken_; });
  woken_ = false;
  if (items_.empty()) return nullptr;
  WireMessagePtr front = std::move(items_.front());
  items_.pop_front();
  return front;
}

void OutgoingQueue::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  arrived_.notify_all();
}

size_t OutgoingQueue::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}
