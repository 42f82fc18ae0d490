/*
 * Runs each callback on its own thread and keeps that thread with a flag telling when the call has
 * returned. Start sweeps out the flagged threads before it adds a new one; JoinAll closes the
 * object and takes the rest. Both join after releasing the mutex, so a callback that calls Start
 * or Held meanwhile cannot deadlock with them.
 */
#include "gui/common/CallbackThreads.h"

#include <utility>

bool CallbackThreads::Start(std::function<void()> callback) {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    for (auto it = callbacks_.begin(); it != callbacks_.end();) {
      if (it->returned->load()) {
        finished.push_back(std::move(it->thread));
        it = callbacks_.erase(it);
      } else {
        ++it;
      }
    }
    // Shared, because the entry may be moved or erased from the vector while the thread still uses
    // the flag.
    auto returned = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([call = std::move(callback), returned] {
      call();
      returned->store(true);
    });
    callbacks_.push_back({std::move(thread), std::move(returned)});
  }
  // Their calls have returned: each join waits only for its thread's own end.
  for (std::thread& thread : finished) thread.join();
  return true;
}

void CallbackThreads::JoinAll() {
  std::vector<Callback> callbacks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    callbacks.swap(callbacks_);
  }
  for (Callback& callback : callbacks) callback.thread.join();
}

size_t CallbackThreads::Held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return callbacks_.size();
}
