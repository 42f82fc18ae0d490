#include "media/DisplayRelay.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/Main.h"
#include "log/Logger.h"
#include "media/Console.h"

namespace {

// The send thread waits for data on its item's condition variable; everything that gives it
// work or ends it (data, shutdown, the plug-in's end, the session's end in EndSession) wakes
// it. This bound only covers a stop flag set without a wake-up.
constexpr std::chrono::milliseconds RELAY_IDLE_CHECK{100};

// The most a single Write is offered (the plug-in's length is an int32).
constexpr size_t MAX_WRITE_LENGTH = 1 << 30;

// The end of either relay thread: the item's loaded state, and no more data for it.
void EndRelayThread(Main& main, ClientItem& item) {
  item.loadedState = DISPLAY_RELAY_ENDED;
  CloseDisplayRelay(main, item);
}

// Records the end of the primary display as the session's end; a further display that
// drops out leaves the session running.
void RecordAppExit(Main& main, const ClientItem& item) {
  if (item.index != 0) return;
  main.SetError("app exit", "", /*force=*/false, main.error.ClientUpdated(), 0);
}

}  // namespace

ClientItem* getClientItem(Main& main, int64_t index) {
  if (index >= 0 && index < MAX_DISPLAYS) return &main.clientItems[static_cast<size_t>(index)];
  bool log = false;
  bool lastLine = false;
  {
    std::lock_guard<std::mutex> lock(main.displayMutex);
    auto& logged = main.loggedDisplayIndices;
    if (logged.size() < static_cast<size_t>(MAX_DISPLAYS) && logged.insert(index).second) {
      log = true;
      lastLine = logged.size() == static_cast<size_t>(MAX_DISPLAYS);
    }
  }
  if (log) {
    MAIN_LOG_ERROR(main, "Display index " << index << " is outside 0 to " << MAX_DISPLAYS - 1
                                          << "; its data is dropped.");
  }
  if (lastLine) MAIN_LOG_ERROR(main, "Further display indices outside the range are not logged.");
  return nullptr;
}

void OpenDisplayRelay(Main& main, ClientItem& item) {
  std::lock_guard<std::mutex> lock(main.displayMutex);
  item.relayOpen = true;
}

void CloseDisplayRelay(Main& main, ClientItem& item) {
  std::deque<WireMessagePtr> dropped;
  {
    std::lock_guard<std::mutex> lock(main.displayMutex);
    item.relayOpen = false;
    dropped.swap(item.queue);
    for (const WireMessagePtr& message : dropped) {
      main.pendingDisplayBytes -= static_cast<int64_t>(message->display().display_data().size());
    }
  }
  main.displayDrained.notify_all();
  item.wake.notify_all();
  // The messages are released here, outside the lock.
}

void WakeDisplayRelay(Main& main, ClientItem& item) {
  // Taking the lock orders the wake-up after any waiter's check of its condition.
  { std::lock_guard<std::mutex> lock(main.displayMutex); }
  item.wake.notify_all();
}

void* DisplaySendThreadProc(void* argument) {
  ClientItem& item = *static_cast<ClientItem*>(argument);
  Main& main = *item.owner;
  WriteConsoleLine("DisplaySendThreadProc:\n");
  item.loadedState = DISPLAY_RELAY_RUNNING;
  LOG_DEBUG("DisplaySendThreadProc Entering.");
  while (!main.stopFlag) {
    if (item.shutdown) {
      LOG_STATUS("ci->shutdown set");
      break;
    }
    DisplayPlugin* plugin = item.plugin.load();
    if (plugin == nullptr) {
      LOG_INFO("Display plugin not running.  DisplaySendThreadProc Exiting.");
      EndRelayThread(main, item);
      return nullptr;
    }
    try {
      WireMessagePtr message;
      {
        std::unique_lock<std::mutex> lock(main.displayMutex);
        item.wake.wait_for(lock, RELAY_IDLE_CHECK, [&] {
          return !item.queue.empty() || main.stopFlag || item.shutdown ||
                 item.plugin.load() != plugin;
        });
        if (item.queue.empty()) continue;
        message = std::move(item.queue.front());
        item.queue.pop_front();
        main.pendingDisplayBytes -= static_cast<int64_t>(message->display().display_data().size());
      }
      main.displayDrained.notify_all();

      const bqprotomsg::Display& display = message->display();
      if (display.has_stream_id() && static_cast<int64_t>(display.stream_id()) != item.index) {
        char line[64];
        snprintf(line, sizeof line, "----error stream_id %d %d\n", item.index,
                 static_cast<int>(display.stream_id()));
        WriteConsoleLine(line);
      }
      const std::string& data = display.display_data();
      size_t taken = 0;
      while (taken < data.size()) {
        const size_t length = std::min(data.size() - taken, MAX_WRITE_LENGTH);
        const int32_t count = plugin->Write(data.data() + taken, static_cast<int32_t>(length));
        const int error = errno;
        if (count < 1) {
          if (item.shutdown) {
            // The display was shut down under the write: that is the shutdown, not a fault.
            LOG_STATUS("ci->shutdown set");
            LOG_DEBUG("DisplaySendThreadProc Exiting.");
            EndRelayThread(main, item);
            return nullptr;
          }
          LOG_STATUS("Write display socket: Disconnected (" << error << ").  Exiting thread.");
          RecordAppExit(main, item);
          EndRelayThread(main, item);
          return nullptr;
        }
        taken += std::min(static_cast<size_t>(count), length);
      }
    } catch (...) {
      LOG_INFO("Exception caught in DisplaySendThreadProc.");
    }
  }
  LOG_DEBUG("DisplaySendThreadProc Exiting.");
  EndRelayThread(main, item);
  return nullptr;
}

void* DisplayReceiveThreadProc(void* argument) {
  ClientItem& item = *static_cast<ClientItem*>(argument);
  Main& main = *item.owner;
  WriteConsoleLine("DisplayReceiveThreadProc:\n");
  item.loadedState = DISPLAY_RELAY_RUNNING;
  LOG_DEBUG("DisplayReceiveThreadProc Entering.");
  std::vector<char> buffer(DISPLAY_READ_CAPACITY);
  while (!main.stopFlag) {
    if (item.shutdown) {
      LOG_STATUS("ci->shutdown set");
      break;
    }
    DisplayPlugin* plugin = item.plugin.load();
    if (plugin == nullptr) {
      LOG_INFO("Display plugin not running.  DisplayReceiveThreadProc Exiting.");
      EndRelayThread(main, item);
      return nullptr;
    }
    try {
      const int32_t count = plugin->Read(buffer.data(), DISPLAY_READ_CAPACITY, &item);
      if (count > 0) {
        auto message = std::make_unique<WireMessage>();
        bqprotomsg::Display* display = message->mutable_display();
        display->set_display_data(buffer.data(),
                                  static_cast<size_t>(std::min(count, DISPLAY_READ_CAPACITY)));
        display->set_stream_id(static_cast<uint32_t>(item.index));
        QueueMessage(main.outgoingQueue, std::move(message));
        continue;
      }
      if (item.shutdown) {
        LOG_STATUS("ci->shutdown set");
        break;
      }
      LOG_INFO("Read socket: Disconnected.  Display receive thread exiting.");
      if (item.index == 0) {
        RecordAppExit(main, item);
        main.RequestStop();
      }
      EndRelayThread(main, item);
      return nullptr;
    } catch (...) {
      LOG_INFO("Exception caught in DisplayReceiveThreadProc.");
    }
  }
  LOG_DEBUG("DisplayReceiveThreadProc Exiting.");
  EndRelayThread(main, item);
  return nullptr;
}
