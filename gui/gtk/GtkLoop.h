// The one thread on which the module's GTK windows live, and the queue of work for it.
#ifndef BQCLI_GUI_GTK_GTK_LOOP_H_
#define BQCLI_GUI_GTK_GTK_LOOP_H_

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

typedef struct _GMainLoop GMainLoop;

// Start opens the display on a new thread and runs GLib's default main loop there. Post hands
// it a task from any thread; tasks run in the order posted. Stop runs the tasks posted before
// it, ends the loop and joins the thread; later posts are refused.
class GtkLoop {
 public:
  GtkLoop() = default;
  ~GtkLoop();
  GtkLoop(const GtkLoop&) = delete;
  GtkLoop& operator=(const GtkLoop&) = delete;

  // False when GTK could not open the display (the thread has ended then).
  bool Start();
  // False (and the task is dropped) once Stop has begun or when the loop never started.
  bool Post(std::function<void()> task);
  void Stop();

 private:
  void Run(std::promise<bool>* started);
  void Drain();
  // Asks the loop to run the queue; mutex_ is held.
  void ScheduleDrainLocked();

  std::thread thread_;
  GMainLoop* loop_ = nullptr;  // set before Start returns; used on the loop's thread only

  std::mutex mutex_;  // guards the three fields below
  std::deque<std::function<void()>> queue_;
  bool accepting_ = false;
  bool drainScheduled_ = false;
};

#endif  // BQCLI_GUI_GTK_GTK_LOOP_H_
