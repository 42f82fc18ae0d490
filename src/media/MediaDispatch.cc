// What the message dispatcher hands to the media: display data and readiness per display index,
// and audio. All of it runs on the channel receive thread.
#include <chrono>
#include <cstdio>
#include <deque>

#include "media/Console.h"
#include "media/MediaRelays.h"

namespace {

// While audio is being dropped, at most one line per this period says how much.
constexpr std::chrono::seconds AUDIO_DROP_LOG_PERIOD{10};

}  // namespace

void MediaRelays::LoadFurtherDisplay(DisplayRelay& relay) {
  // A further display index gets its plug-in (and so its relay threads) once, when the server
  // first names it; one that failed is not tried again.
  if (!relay.Request()) return;
  WriteConsoleLine("ProcessIncomingMessage: loading plugin " + displayPluginPath_ + "\n");
  if (displayPluginPath_.empty()) {
    RUN_LOG_ERROR(run_, "No display plugin was named by the server; display "
                            << relay.Index() << " is not started.");
    return;
  }
  LoadPlugin(displayPluginPath_, bqprotomsg::CAP_DISPLAY_RDP, relay.Index());
}

void MediaRelays::DispatchDisplayData(WireMessagePtr message) {
  const bqprotomsg::Display& display = message->display();
  const int64_t index = display.has_stream_id() ? static_cast<int64_t>(display.stream_id()) : 0;
  DisplayRelay* relay = getClientItem(index);
  if (relay == nullptr) return;  // logged once per index; the message is released
  if (index != 0) LoadFurtherDisplay(*relay);
  relay->Queue(std::move(message));
}

void MediaRelays::DispatchDisplayReady(const bqprotomsg::DisplayReady& ready) {
  const int32_t index = ready.display_index();
  const bool live = ready.has_is_live() ? ready.is_live() : true;
  char line[96];
  snprintf(line, sizeof line, "display ready display_index %d is_live %d\n", index, live ? 1 : 0);
  WriteConsoleLine(line);
  DisplayRelay* relay = getClientItem(index);
  if (relay == nullptr) {
    snprintf(line, sizeof line,
             "ProcessIncomingMessage: error, getClientItem failed stream_id %d\n", index);
    WriteConsoleLine(line);
    return;
  }
  relay->Ready(live);
  if (live && index != 0) LoadFurtherDisplay(*relay);
}

void MediaRelays::DispatchAudio(WireMessagePtr message) {
  const int64_t size = static_cast<int64_t>(message->audio().audio_data().size());
  std::deque<WireMessagePtr> dropped;
  int64_t droppedToLog = 0;
  {
    std::lock_guard<std::mutex> lock(audioMutex_);
    audioQueue_.push_back(std::move(message));
    audioQueuedBytes_ += size;
    // Late sound is worthless: keep the newest data.
    while (audioQueuedBytes_ > AUDIO_QUEUE_MAX_BYTES && !audioQueue_.empty()) {
      audioQueuedBytes_ -= static_cast<int64_t>(audioQueue_.front()->audio().audio_data().size());
      dropped.push_back(std::move(audioQueue_.front()));
      audioQueue_.pop_front();
    }
    if (!dropped.empty()) {
      audioDropped_ += static_cast<int64_t>(dropped.size());
      const auto now = std::chrono::steady_clock::now();
      if (audioDropLogged_ == std::chrono::steady_clock::time_point{} ||
          now - audioDropLogged_ >= AUDIO_DROP_LOG_PERIOD) {
        droppedToLog = audioDropped_;
        audioDropped_ = 0;
        audioDropLogged_ = now;
      }
    }
  }
  audioWake_.notify_one();
  dropped.clear();
  if (droppedToLog > 0) {
    RUN_LOG_INFO(run_, "Audio queue over " << AUDIO_QUEUE_MAX_BYTES << " bytes: dropped the "
                                           << droppedToLog << " oldest audio messages.");
  }
}
