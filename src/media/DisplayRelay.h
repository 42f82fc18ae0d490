// The display relay of one display index: its queue of server display data, its plug-in, and
// its two threads, one writing that data into the plug-in and one reading the plug-in's output
// back to the server.
#ifndef BQCLI_MEDIA_DISPLAY_RELAY_H_
#define BQCLI_MEDIA_DISPLAY_RELAY_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <thread>

#include "bq/Plugin.h"
#include "media/DisplayBacklog.h"
#include "proto/WireMessage.h"
#include "run/RunContext.h"

// The display indices a session may use: 0 (the primary display) to MAX_DISPLAYS - 1. A server
// naming a larger index gets no relay, so it cannot make the client allocate without bound.
constexpr int32_t MAX_DISPLAYS = 64;

// The plug-in gets reads of at most this many bytes; so each Display message to the server
// carries at most this much.
constexpr int32_t DISPLAY_READ_CAPACITY = 16384;

// The loaded state of a display relay.
enum DisplayLoadState : int32_t {
  DISPLAY_RELAY_ENDED = -1,   // one of its relay threads has ended
  DISPLAY_NOT_REQUESTED = 0,  // no plug-in requested yet
  DISPLAY_REQUESTED = 1,      // plug-in requested (and perhaps started)
  DISPLAY_RELAY_RUNNING = 2,  // one of its relay threads is running
};

// One per display index, owned by MediaRelays from its construction to its destruction (so a
// relay never moves while a thread uses it). backlog and run must outlive it. The relay's send
// thread writes queued data into the plug-in and its receive thread relays the plug-in's output
// to the outgoing queue. While nothing for this index is queued or being written, the
// dispatcher (channel receive thread) hands the data to the plug-in itself, which spares a
// hand-off to the send thread on every message: through the library's WriteDisplayPluginNow,
// which never waits, queueing what it did not take at once; otherwise through the plug-in's
// Write, which waits only while the agent takes nothing at all, when the backlog would hold the
// dispatcher back as well. Every end of the session stops the plug-in, which ends such a wait.
// The destructor joins both threads, which must have been made to end (StopForExit) first.
class DisplayRelay {
 public:
  DisplayRelay(int32_t index, DisplayBacklog& backlog, RunContext& run);
  ~DisplayRelay();
  DisplayRelay(const DisplayRelay&) = delete;
  DisplayRelay& operator=(const DisplayRelay&) = delete;

  int32_t Index() const { return index_; }

  // Marks the display as requested; true only for the first request, which then loads its
  // plug-in (a display whose plug-in failed is not tried again).
  bool Request();

  // Takes plugin (whose SetDisplayIndex has been called) as this display's plug-in: gives it
  // the logger, starts it, and starts the relay's two threads. Only the first call does so;
  // false when Start() failed or an earlier call came first (both logged), and plugin is then
  // not kept. writeNow is the library's WriteDisplayPluginNow, or null when it has none. Called
  // by the plug-in loader.
  bool Start(DisplayPlugin* plugin, WriteDisplayPluginNowFn writeNow = nullptr);

  // Server display data for this index (ownership passes). While the relay is open it goes to
  // the plug-in: directly when nothing is ahead of it, and what a direct write does not take is
  // queued and counted in the backlog. Otherwise it is released uncounted, the first time with a
  // log line. Channel receive thread.
  void Queue(WireMessagePtr message);
  // The server's DisplayReady: a display no longer live is shut down: both threads end, its
  // plug-in stops and its queued data is released. A live one changes nothing here.
  void Ready(bool live);

  // The server's close: stops the plug-in, if any, and wakes the send thread. Any thread.
  void StopPlugin();
  // Stops the plug-in of the session's end and forgets it (logged). Main thread.
  void ShutdownPlugin();
  // Stops the plug-in, if any, without a log line, and makes both threads end at their next
  // pass even while the run goes on. Before Join.
  void StopForExit();
  // Joins the relay's threads, if they were started. Not from a relay thread; not while a
  // plug-in loader may still start this relay.
  void Join();
  // Lets go of the plug-in, which is about to be destroyed. After Join.
  void ForgetPlugin() { plugin_ = nullptr; }

  // Marks the relay as open (taking data) or closed. Close releases what the queue holds and
  // takes those bytes off the backlog. Start opens the relay; either thread's end closes it.
  void Open();
  void Close();

  // Observers, for tests and the loader's checks.
  DisplayLoadState LoadedState() const { return loadedState_.load(); }
  DisplayPlugin* Plugin() const { return plugin_.load(); }
  bool RelayStarted() const { return relayStarted_.load(); }
  bool IsShutDown() const { return shutdown_.load(); }
  // Whether the plug-in's library writes without waiting (WriteDisplayPluginNow).
  bool WritesWithoutWaiting();
  bool RelayOpen();
  size_t QueuedMessages();

 private:
  // The thread procedures: "send" writes the server's data to the plug-in, "receive" reads the
  // plug-in's output for the server. Each ends on the run's stop flag, the shutdown flag, the
  // relay losing its plug-in, StopForExit, or a failing plug-in operation.
  void DisplaySendThreadProc();
  void DisplayReceiveThreadProc();
  // A queued message and how much of its data the plug-in has taken already.
  struct Pending {
    WireMessagePtr message;
    size_t offset = 0;
  };
  static int64_t Remaining(const Pending& pending);

  // The direct write of Queue, through writeNow when the library has one, else the plug-in's
  // Write: what the plug-in did not take is queued at the front (nothing else is queued
  // meanwhile). directWrite_ was set by the caller.
  void WriteDirectly(DisplayPlugin* plugin, WriteDisplayPluginNowFn writeNow,
                     WireMessagePtr message);
  // The send thread's write of one taken message through the blocking Write (it takes all
  // that is queued at once and writes them in order); false when the thread has ended the
  // relay.
  bool WriteTaken(DisplayPlugin* plugin, const Pending& pending);
  // Whether a message names another index than this one, and the console line that says so.
  bool StreamIdDiffers(const bqprotomsg::Display& display) const;
  void PrintStreamIdError(uint32_t streamId) const;
  // Whether a thread should leave its loop before the next pass.
  bool Ending() const { return run_.stopFlag.load() || exiting_.load(); }
  // The start of either thread: the relay counts as running, unless its twin has ended it.
  void MarkRunning();
  // The end of either thread: the loaded state, and no more data for this display.
  void EndRelayThread();
  // Records the end of the primary display as the session's end.
  void RecordAppExit();
  // Wakes both threads to look at their flags again.
  void Wake();

  const int32_t index_;
  DisplayBacklog& backlog_;
  RunContext& run_;

  // Guarded by backlog_.mutex (taken by the dispatcher, the send thread and Close):
  // display messages waiting for the send thread, in arrival order (the first one perhaps
  // partly written by the dispatcher).
  std::deque<Pending> queue_;
  // The library's non-blocking write, or null; set by Start before the relay opens.
  WriteDisplayPluginNowFn writeNow_ = nullptr;
  // The dispatcher is in a direct write to the plug-in: the send thread starts nothing.
  bool directWrite_ = false;
  // The send thread holds messages it has taken and not yet fully written: the dispatcher
  // writes nothing directly, so the data stays in order.
  bool sendBusy_ = false;
  // Set before the threads start; cleared when either of them ends or the display is shut
  // down, which drains queue_. While it is clear no display data is queued or counted.
  bool relayOpen_ = false;
  // Whether the line about data dropped for this index has been logged.
  bool dropLogged_ = false;
  // Wakes the send thread (with backlog_.mutex): data queued, shutdown set, plug-in gone,
  // session ending.
  std::condition_variable wake_;

  // Single values read by the relay threads once per pass.
  std::atomic<bool> shutdown_{false};  // the server reported the display as no longer live
  std::atomic<bool> exiting_{false};   // set by StopForExit
  std::atomic<DisplayLoadState> loadedState_{DISPLAY_NOT_REQUESTED};
  // The started plug-in, or null. Plug-in objects are destroyed only after Join, so a pointer
  // loaded once stays valid for the pass that loaded it.
  std::atomic<DisplayPlugin*> plugin_{nullptr};
  // Set by the first Start, before it calls the plug-in.
  std::atomic<bool> startClaimed_{false};
  // Set once that start has succeeded, before the relay's pair of threads starts.
  std::atomic<bool> relayStarted_{false};

  // Written by Start (the loader's thread), joined by Join (main thread) after it.
  std::thread sendThread_;
  std::thread receiveThread_;
};

#endif  // BQCLI_MEDIA_DISPLAY_RELAY_H_
