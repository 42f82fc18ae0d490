// The client item: what the client keeps for one display index of the session.
#ifndef BQCLI_MEDIA_CLIENT_ITEM_H_
#define BQCLI_MEDIA_CLIENT_ITEM_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>

#include "bq/Plugin.h"
#include "proto/WireMessage.h"

class Main;

// The display indices a session may use: 0 (the primary display) to MAX_DISPLAYS - 1. A server
// naming a larger index gets no item, so it cannot make the client allocate without bound.
constexpr int32_t MAX_DISPLAYS = 64;

// The loaded state of a client item.
enum DisplayLoadState : int32_t {
  DISPLAY_RELAY_ENDED = -1,   // one of its relay threads has ended
  DISPLAY_NOT_REQUESTED = 0,  // no plug-in requested yet
  DISPLAY_REQUESTED = 1,      // plug-in requested (and perhaps started)
  DISPLAY_RELAY_RUNNING = 2,  // one of its relay threads is running
};

// One per display index, owned by Main from its construction to its destruction (so an item
// never moves while a thread uses it). The dispatcher (receive thread) fills the queue; the
// item's two relay threads drain the queue into the plug-in and relay its output back.
struct ClientItem {
  ClientItem() = default;
  ClientItem(const ClientItem&) = delete;
  ClientItem& operator=(const ClientItem&) = delete;

  // Set once when Main is constructed, before any thread exists.
  int32_t index = 0;
  Main* owner = nullptr;

  // Guarded by the owner's displayMutex:
  // display messages waiting for the send thread, in arrival order.
  std::deque<WireMessagePtr> queue;
  // Set before the relay threads start; cleared when either of them ends or the display is
  // shut down, which drains queue. While it is clear no display data is queued or counted.
  bool relayOpen = false;
  // Whether the line about data dropped for this index has been logged.
  bool dropLogged = false;
  // Wakes the send thread: data queued, shutdown set, plug-in gone, session ending.
  std::condition_variable wake;

  // Single values read by the relay threads once per pass.
  std::atomic<int32_t> shutdown{0};  // the server reported the display as no longer live
  std::atomic<int32_t> loadedState{DISPLAY_NOT_REQUESTED};
  // The started plug-in, or null. Plug-in objects are never destroyed, so a pointer loaded
  // once stays valid for the pass that loaded it.
  std::atomic<DisplayPlugin*> plugin{nullptr};
  // Set by the one start of this index's pair of relay threads.
  std::atomic<bool> relayStarted{false};
};

#endif  // BQCLI_MEDIA_CLIENT_ITEM_H_
