#include "media/MediaDispatch.h"

#include <chrono>
#include <cstdio>
#include <deque>

#include "app/Main.h"
#include "media/AudioRelay.h"
#include "media/Console.h"
#include "media/DisplayRelay.h"
#include "media/PluginLoader.h"

namespace {

// While audio is being dropped, at most one line per this period says how much.
constexpr std::chrono::seconds AUDIO_DROP_LOG_PERIOD{10};

// A further display index gets its plug-in (and so its relay threads) once, when the server
// first names it; one that failed is not tried again.
void LoadFurtherDisplay(Main& main, ClientItem& item) {
  int32_t expected = DISPLAY_NOT_REQUESTED;
  if (!item.loadedState.compare_exchange_strong(expected, DISPLAY_REQUESTED)) return;
  WriteConsoleLine("ProcessIncomingMessage: loading plugin " + main.displayPluginPath + "\n");
  if (main.displayPluginPath.empty()) {
    MAIN_LOG_ERROR(main, "No display plugin was named by the server; display "
                             << item.index << " is not started.");
    return;
  }
  LoadPlugin(main, main.displayPluginPath, bqprotomsg::CAP_DISPLAY_RDP, item.index);
}

}  // namespace

void DispatchDisplayData(Main& main, WireMessagePtr message) {
  const bqprotomsg::Display& display = message->display();
  const int64_t index = display.has_stream_id() ? static_cast<int64_t>(display.stream_id()) : 0;
  const int64_t size = static_cast<int64_t>(display.display_data().size());
  ClientItem* item = getClientItem(main, index);
  if (item != nullptr && index != 0) LoadFurtherDisplay(main, *item);

  bool logDrop = false;
  {
    std::lock_guard<std::mutex> lock(main.displayMutex);
    if (item != nullptr && item->relayOpen) {
      main.pendingDisplayBytes += size;
      item->queue.push_back(std::move(message));
    } else if (item != nullptr && !item->dropLogged) {
      item->dropLogged = true;
      logDrop = true;
    }
  }
  if (message == nullptr) {
    item->wake.notify_one();
    return;
  }
  // Not counted: a display whose relay is not running must never hold back the session.
  message.reset();
  if (logDrop) {
    MAIN_LOG_INFO(main, "Display " << index << " is not running; its display data is dropped.");
  }
}

void DispatchDisplayReady(Main& main, const bqprotomsg::DisplayReady& ready) {
  const int32_t index = ready.display_index();
  const bool live = ready.has_is_live() ? ready.is_live() : true;
  char line[96];
  snprintf(line, sizeof line, "display ready display_index %d is_live %d\n", index, live ? 1 : 0);
  WriteConsoleLine(line);
  ClientItem* item = getClientItem(main, index);
  if (item == nullptr) {
    snprintf(line, sizeof line,
             "ProcessIncomingMessage: error, getClientItem failed stream_id %d\n", index);
    WriteConsoleLine(line);
    return;
  }
  if (!live) {
    WriteConsoleLine("ProcessIncomingMessage: shutdown display\n");
    item->shutdown = 1;
    CloseDisplayRelay(main, *item);
    if (DisplayPlugin* plugin = item->plugin.load()) plugin->Stop();
    WakeDisplayRelay(main, *item);
    return;
  }
  if (index != 0) LoadFurtherDisplay(main, *item);
}

void DispatchAudio(Main& main, WireMessagePtr message) {
  const int64_t size = static_cast<int64_t>(message->audio().audio_data().size());
  std::deque<WireMessagePtr> dropped;
  int64_t droppedToLog = 0;
  {
    std::lock_guard<std::mutex> lock(main.audioMutex);
    main.audioQueue.push_back(std::move(message));
    main.audioQueuedBytes += size;
    // Late sound is worthless: keep the newest data.
    while (main.audioQueuedBytes > AUDIO_QUEUE_MAX_BYTES && !main.audioQueue.empty()) {
      main.audioQueuedBytes -=
          static_cast<int64_t>(main.audioQueue.front()->audio().audio_data().size());
      dropped.push_back(std::move(main.audioQueue.front()));
      main.audioQueue.pop_front();
    }
    if (!dropped.empty()) {
      main.audioDropped += static_cast<int64_t>(dropped.size());
      const auto now = std::chrono::steady_clock::now();
      if (main.audioDropLogged == std::chrono::steady_clock::time_point{} ||
          now - main.audioDropLogged >= AUDIO_DROP_LOG_PERIOD) {
        droppedToLog = main.audioDropped;
        main.audioDropped = 0;
        main.audioDropLogged = now;
      }
    }
  }
  main.audioWake.notify_one();
  dropped.clear();
  if (droppedToLog > 0) {
    MAIN_LOG_INFO(main, "Audio queue over " << AUDIO_QUEUE_MAX_BYTES << " bytes: dropped the "
                                            << droppedToLog << " oldest audio messages.");
  }
}

void StopDisplayPlugins(Main& main) {
  for (ClientItem& item : main.clientItems) {
    if (DisplayPlugin* plugin = item.plugin.load()) plugin->Stop();
    WakeDisplayRelay(main, item);
  }
}

int64_t PendingDisplayBytes(Main& main) {
  std::lock_guard<std::mutex> lock(main.displayMutex);
  return main.pendingDisplayBytes;
}
