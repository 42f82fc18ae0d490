#include "media/AudioRelay.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "app/Main.h"
#include "log/Logger.h"

namespace {

// The thread waits for audio on Main's audioWake; queued audio and the plug-in's end wake it.
// This bound is only a backstop.
constexpr std::chrono::milliseconds AUDIO_IDLE_CHECK{100};

// The most a single Write is offered (the plug-in's length is an int32).
constexpr size_t MAX_WRITE_LENGTH = 1 << 30;

}  // namespace

void* AudioSendThreadProc(void* argument) {
  Main& main = *static_cast<Main*>(argument);
  LOG_DEBUG("AudioSendThreadProc Entering.");
  for (;;) {
    AudioPlugin* plugin = main.audioPlugin.load();
    if (plugin == nullptr) {
      LOG_INFO("No audio plugin.  AudioSendThreadProc Exiting.");
      return nullptr;
    }
    try {
      WireMessagePtr message;
      {
        std::unique_lock<std::mutex> lock(main.audioMutex);
        main.audioWake.wait_for(lock, AUDIO_IDLE_CHECK, [&] {
          return !main.audioQueue.empty() || main.audioPlugin.load() != plugin;
        });
        if (main.audioQueue.empty()) continue;
        message = std::move(main.audioQueue.front());
        main.audioQueue.pop_front();
        main.audioQueuedBytes -= static_cast<int64_t>(message->audio().audio_data().size());
      }
      const std::string& data = message->audio().audio_data();
      size_t taken = 0;
      while (taken < data.size()) {
        const size_t length = std::min(data.size() - taken, MAX_WRITE_LENGTH);
        const int32_t count =
            plugin->Write(data.data() + taken, static_cast<int32_t>(length), &main);
        const int error = errno;
        if (count < 1) {
          if (main.audioPlugin.load() != plugin) {
            // Stopped by the end of the session while it wrote.
            LOG_INFO("No audio plugin.  AudioSendThreadProc Exiting.");
            return nullptr;
          }
          LOG_ERROR("Audio plugin write socket: Disconnected (" << error << ").  Exiting.");
          LOG_INFO("Audio plugin: Disconnected.  Audio send thread exiting.");
          main.SetError("Audio has been disconnected.", "Your Brisolt session has ended.",
                        /*force=*/false, main.error.ClientUpdated(), 0);
          return nullptr;
        }
        taken += std::min(static_cast<size_t>(count), length);
      }
      LOG_DEBUG("Wrote " << taken << " bytes to audio connection.");
    } catch (...) {
      LOG_INFO("Exception caught in AudioSendThreadProc.");
    }
  }
}
