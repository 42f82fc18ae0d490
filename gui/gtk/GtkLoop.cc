#include "gui/gtk/GtkLoop.h"

#include <gtk/gtk.h>

GtkLoop::~GtkLoop() { Stop(); }

bool GtkLoop::Start() {
  std::promise<bool> started;
  std::future<bool> result = started.get_future();
  thread_ = std::thread([this, &started] { Run(&started); });
  if (result.get()) return true;
  thread_.join();
  return false;
}

void GtkLoop::Run(std::promise<bool>* started) {
  // The process's locale belongs to the client: GTK must not change it.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) {
    started->set_value(false);
    return;
  }
  // Every window carries the product's icon from the theme, as the package installs it.
  gtk_window_set_default_icon_name("bqcli");
  loop_ = g_main_loop_new(nullptr, FALSE);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    accepting_ = true;
  }
  started->set_value(true);
  g_main_loop_run(loop_);
  // Let GTK finish destroying what the last tasks closed.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_loop_unref(loop_);
  loop_ = nullptr;
}

bool GtkLoop::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!accepting_) return false;
  queue_.push_back(std::move(task));
  ScheduleDrainLocked();
  return true;
}

void GtkLoop::ScheduleDrainLocked() {
  if (drainScheduled_) return;
  drainScheduled_ = true;
  g_idle_add(
      [](gpointer self) -> gboolean {
        static_cast<GtkLoop*>(self)->Drain();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkLoop::Drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) {
        drainScheduled_ = false;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Drain runs inside GLib's dispatch: an exception must not unwind through it.
    try {
      task();
    } catch (...) {
    }
  }
}

void GtkLoop::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (accepting_) {
      GMainLoop* loop = loop_;
      queue_.push_back([loop] { g_main_loop_quit(loop); });
      accepting_ = false;
      ScheduleDrainLocked();
    }
  }
  thread_.join();
}
