// The audio relay: one thread writes the server's audio data, in order, into the audio plug-in.
#include <algorithm>
#include <cerrno>
#include <string>

#include "log/Logger.h"
#include "media/MediaRelays.h"

namespace {

// The most a single Write is offered (the plug-in's length is an int32).
constexpr size_t MAX_WRITE_LENGTH = 1 << 30;

}  // namespace

void MediaRelays::AudioSendThreadProc() {
  LOG_DEBUG("AudioSendThreadProc Entering.");
  for (;;) {
    AudioPlugin* plugin = audioPlugin_.load();
    if (plugin == nullptr) {
      LOG_INFO("No audio plugin.  AudioSendThreadProc Exiting.");
      return;
    }
    try {
      WireMessagePtr message;
      {
        std::unique_lock<std::mutex> lock(audioMutex_);
        // No timeout: queued audio and the plug-in's end (every end of the session forgets it
        // and wakes this thread) are all it waits for, so idle audio costs no wake-ups.
        audioWake_.wait(lock,
                        [&] { return !audioQueue_.empty() || audioPlugin_.load() != plugin; });
        if (audioQueue_.empty()) continue;
        message = std::move(audioQueue_.front());
        audioQueue_.pop_front();
        audioQueuedBytes_ -= static_cast<int64_t>(message->audio().audio_data().size());
      }
      const std::string& data = message->audio().audio_data();
      size_t taken = 0;
      while (taken < data.size()) {
        const size_t length = std::min(data.size() - taken, MAX_WRITE_LENGTH);
        // The owner handed to the plug-in is this object, opaque to it.
        const int32_t count =
            plugin->Write(data.data() + taken, static_cast<int32_t>(length), this);
        const int error = errno;
        if (count < 1) {
          if (audioPlugin_.load() != plugin) {
            // Stopped by the end of the session while it wrote.
            LOG_INFO("No audio plugin.  AudioSendThreadProc Exiting.");
            return;
          }
          LOG_ERROR("Audio plugin write socket: Disconnected (" << error << ").  Exiting.");
          LOG_INFO("Audio plugin: Disconnected.  Audio send thread exiting.");
          run_.SetError("Audio has been disconnected.", "Your Brisolt session has ended.",
                        /*force=*/false, run_.error.ClientUpdated(), 0);
          return;
        }
        taken += std::min(static_cast<size_t>(count), length);
      }
      LOG_DEBUG("Wrote " << taken << " bytes to audio connection.");
    } catch (...) {
      LOG_INFO("Exception caught in AudioSendThreadProc.");
    }
  }
}
