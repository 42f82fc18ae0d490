// The threads a module starts to call back into the client (a button's action), each ending
// when its call returns. Finished ones are joined as new ones start, the rest at the end.
#ifndef BQCLI_GUI_COMMON_CALLBACK_THREADS_H_
#define BQCLI_GUI_COMMON_CALLBACK_THREADS_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// All operations are safe on every thread.
class CallbackThreads {
 public:
  CallbackThreads() = default;
  ~CallbackThreads() { JoinAll(); }
  CallbackThreads(const CallbackThreads&) = delete;
  CallbackThreads& operator=(const CallbackThreads&) = delete;

  // Joins the threads whose call has returned, then runs callback on a thread of its own.
  // False, with nothing run, once JoinAll has begun. Throws std::system_error when no thread
  // can be made.
  bool Start(std::function<void()> callback);
  // Refuses further starts and waits for every thread started.
  void JoinAll();
  // The threads started and not yet joined.
  size_t Held() const;

 private:
  struct Callback {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> returned;  // set by the thread as its last step
  };

  mutable std::mutex mutex_;  // guards callbacks_ and closed_
  std::vector<Callback> callbacks_;
  bool closed_ = false;
};

#endif  // BQCLI_GUI_COMMON_CALLBACK_THREADS_H_
