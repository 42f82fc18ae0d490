// Short notices for the person that do not end the session (a download finished or failed, a
// document printed): recorded by any thread, shown by the wait loop on the main thread.
#ifndef BQCLI_RUN_NOTICES_H_
#define BQCLI_RUN_NOTICES_H_

#include <mutex>
#include <string>

struct Notice {
  std::string title;
  std::string text;
  int more = 0;  // notices that joined this one's burst before it was shown
};

// Notices come in bursts (a server that cuts several downloads, a full disk): the first of a
// burst gets a window, the later ones only count in it, as every one has its log line already.
// A burst lasts from its first notice until its window has closed.
class Notices {
 public:
  // Any thread. Starts a burst, or joins the one that waits or is shown.
  void Post(const std::string& title, const std::string& text);
  // Main thread: takes the burst that waits, to be shown; false when none waits. Notices
  // posted until Shown join it and get no window of their own.
  bool Take(Notice* notice);
  // Main thread: the window of the burst taken last has closed.
  void Shown();

 private:
  std::mutex mutex_;  // guards the fields below
  bool waiting_ = false;
  bool showing_ = false;
  Notice first_;
};

#endif  // BQCLI_RUN_NOTICES_H_
