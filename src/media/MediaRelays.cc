// The media relays' lifetime: the relays themselves, the display backlog, and the end of a
// session's plug-ins and threads.
#include "media/MediaRelays.h"

MediaRelays::MediaRelays(RunContext& run) : run_(run) {
  for (int32_t i = 0; i < MAX_DISPLAYS; ++i) {
    relays_[static_cast<size_t>(i)] = std::make_unique<DisplayRelay>(i, backlog_, run_);
  }
}

MediaRelays::~MediaRelays() {
  StopAll();
  JoinRelays();
}

DisplayRelay* MediaRelays::getClientItem(int64_t index) {
  if (index >= 0 && index < MAX_DISPLAYS) return relays_[static_cast<size_t>(index)].get();
  bool log = false;
  bool lastLine = false;
  {
    std::lock_guard<std::mutex> lock(backlog_.mutex);
    auto& logged = loggedDisplayIndices_;
    if (logged.size() < static_cast<size_t>(MAX_DISPLAYS) && logged.insert(index).second) {
      log = true;
      lastLine = logged.size() == static_cast<size_t>(MAX_DISPLAYS);
    }
  }
  if (log) {
    RUN_LOG_ERROR(run_, "Display index " << index << " is outside 0 to " << MAX_DISPLAYS - 1
                                         << "; its data is dropped.");
  }
  if (lastLine) RUN_LOG_ERROR(run_, "Further display indices outside the range are not logged.");
  return nullptr;
}

void MediaRelays::WaitForDisplayBacklog(int64_t limit, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(backlog_.mutex);
  ++backlog_.waiting;
  backlog_.drained.wait_for(lock, timeout,
                            [&] { return backlog_.pendingBytes <= limit || run_.stopFlag.load(); });
  --backlog_.waiting;
}

void MediaRelays::StopDisplayPlugins() {
  for (const std::unique_ptr<DisplayRelay>& relay : relays_) relay->StopPlugin();
}

void MediaRelays::ShutdownDisplayPlugin() { relays_[0]->ShutdownPlugin(); }

void MediaRelays::ShutdownAudioPlugin() {
  // Forgotten before it stops, so that its relay thread takes a failing write for the end it
  // is, not for a lost sound output.
  AudioPlugin* plugin = audioPlugin_.exchange(nullptr);
  if (plugin != nullptr) {
    RUN_LOG_INFO(run_, "Shutting down audio plugin.");
    plugin->Stop();
  }
  WakeAudioRelay();
}

void MediaRelays::StopAll() {
  for (const std::unique_ptr<DisplayRelay>& relay : relays_) relay->StopForExit();
  if (AudioPlugin* plugin = audioPlugin_.exchange(nullptr)) plugin->Stop();
  WakeAudioRelay();
}

void MediaRelays::JoinRelays() {
  for (const std::unique_ptr<DisplayRelay>& relay : relays_) relay->Join();
  if (audioThread_.joinable()) audioThread_.join();
  // No relay thread is left to call a plug-in: forget them all, so that nothing later (a
  // second join, the destructor's StopAll) reaches an object given back below.
  for (const std::unique_ptr<DisplayRelay>& relay : relays_) relay->ForgetPlugin();
  audioPlugin_ = nullptr;
  std::vector<std::function<void()>> destroyers;
  {
    std::lock_guard<std::mutex> lock(destroyMutex_);
    destroyers.swap(destroyers_);
  }
  for (const std::function<void()>& destroy : destroyers) destroy();
}

void MediaRelays::KeepUntilJoined(std::function<void()> destroy) {
  std::lock_guard<std::mutex> lock(destroyMutex_);
  destroyers_.push_back(std::move(destroy));
}

void MediaRelays::WakeAudioRelay() {
  // Taking the lock orders the wake-up after the thread's check of its condition.
  { std::lock_guard<std::mutex> lock(audioMutex_); }
  audioWake_.notify_all();
}

size_t MediaRelays::AudioQueueSize() {
  std::lock_guard<std::mutex> lock(audioMutex_);
  return audioQueue_.size();
}

int64_t MediaRelays::AudioQueuedBytes() {
  std::lock_guard<std::mutex> lock(audioMutex_);
  return audioQueuedBytes_;
}
