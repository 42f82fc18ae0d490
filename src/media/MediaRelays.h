// The media of a run: the display relays (one per display index) and the audio relay, the
// plug-ins they drive, and what the dispatcher and the end of a session hand to them.
#ifndef BQCLI_MEDIA_MEDIA_RELAYS_H_
#define BQCLI_MEDIA_MEDIA_RELAYS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bq/Plugin.h"
#include "bqmsg.pb.h"
#include "media/DisplayBacklog.h"
#include "media/DisplayRelay.h"
#include "proto/WireMessage.h"
#include "run/RunContext.h"

// The most audio data the queue holds; beyond it the oldest messages are dropped.
constexpr int64_t AUDIO_QUEUE_MAX_BYTES = 4 * 1024 * 1024;

// Owned by Main; every display relay exists from construction to destruction, so the channel
// threads never meet a missing lock or a moving relay. The destructor stops every plug-in and
// joins every relay thread. Each plug-in object the loader makes is given back to its library
// (its Destroy entry point) once the relay threads are joined; the libraries stay loaded.
class MediaRelays {
 public:
  explicit MediaRelays(RunContext& run);
  ~MediaRelays();
  MediaRelays(const MediaRelays&) = delete;
  MediaRelays& operator=(const MediaRelays&) = delete;

  // ---- Loading and lifecycle ----
  // Opens the plug-in library at path, checks its entry points for the kind capabilityType
  // names (CAP_DISPLAY_NX or CAP_DISPLAY_RDP: display; CAP_AUDIO: audio), creates the plug-in
  // and starts it. True when a plug-in object was created, whether or not it then started.
  // Runs on the handshake's thread (index 0) or on the channel receive thread (further indices).
  bool LoadPlugin(const std::string& path, int32_t capabilityType, int64_t displayIndex);
  // Starts plugin for displayIndex with its relay. False when Start() failed or a plug-in was
  // offered to that index before (DisplayRelay::Start).
  bool StartDisplayPlugin(DisplayPlugin* plugin, int64_t displayIndex,
                          WriteDisplayPluginNowFn writeNow = nullptr);
  // Starts plugin as the run's audio plug-in with its relay thread. Only the first call of a
  // run does so; false when Start() failed or an earlier call came first.
  bool StartAudioPlugin(AudioPlugin* plugin);
  // Loads the plug-ins of the server's ManifestVerified list for display index 0, in list
  // order, from ./plugins/; remembers the display plug-in's path for further displays.
  void LoadManifestPlugins(const bqprotomsg::ManifestVerified& verified);
  // The path further display indices load ("./plugins/" + the name the server gave), or
  // empty. Set before the channel threads start (also by tests).
  void SetDisplayPluginPath(const std::string& path);
  const std::string& DisplayPluginPath() const { return displayPluginPath_; }

  // ---- The dispatcher's entry points (channel receive thread) ----
  // MSG_DISPLAY: hands message to the relay of its stream index (loading the plug-in of a new
  // index > 0); releases it, logging once per index, when the index has none or it is closed.
  void DispatchDisplayData(WireMessagePtr message);
  // MSG_DISPLAY_READY.
  void DispatchDisplayReady(const bqprotomsg::DisplayReady& ready);
  // MSG_AUDIO: appends message to the audio queue, dropping the oldest beyond 4 MiB.
  void DispatchAudio(WireMessagePtr message);

  // The display bytes queued and not yet written to a plug-in.
  int64_t PendingDisplayBytes() { return backlog_.Pending(); }
  // Waits until the pending display bytes are at most limit, the run stops, or timeout passes.
  void WaitForDisplayBacklog(int64_t limit, std::chrono::milliseconds timeout);

  // ---- The end of a session ----
  // Part of the server's close, after it has recorded the end and set the stop flag: Stop() on
  // every relay's plug-in, in index order, so that relay threads blocked inside a plug-in
  // return and end. Any thread.
  void StopDisplayPlugins();
  // Stops the display plug-in of index 0 and forgets it (main thread).
  void ShutdownDisplayPlugin();
  // Forgets and stops the audio plug-in, if one runs (main thread).
  void ShutdownAudioPlugin();
  // Stops every plug-in still running, without log lines, and wakes every relay thread; each
  // of them then ends at its next pass, also while the run goes on.
  void StopAll();
  // Joins every relay thread started so far, then forgets every plug-in and gives those the
  // loader made back to their libraries. Call once nothing can start a relay or call a plug-in
  // any more (the channel threads and the handshake have ended, the plug-ins are stopped).
  void JoinRelays();

  // The relay of index, or null for an index below 0 or from MAX_DISPLAYS on; such an index is
  // logged once (ERROR).
  DisplayRelay* getClientItem(int64_t index);

  // For tests: the display backlog shared by the relays.
  DisplayBacklog& Backlog() { return backlog_; }
  // For tests: the audio queue's size and bytes (under its lock), the running audio plug-in.
  size_t AudioQueueSize();
  int64_t AudioQueuedBytes();
  AudioPlugin* RunningAudioPlugin() const { return audioPlugin_.load(); }

 private:
  // Loads the display plug-in for relay the first time the server names its index (> 0).
  void LoadFurtherDisplay(DisplayRelay& relay);
  // The second half of LoadPlugin, once library is open: it is closed again on failure.
  bool LoadDisplayPlugin(void* library, int64_t displayIndex);
  bool LoadAudioPlugin(void* library);
  // The audio relay thread: writes the audio queue, in order, into the plug-in. Ends when the
  // audio plug-in is forgotten or a write to it fails.
  void AudioSendThreadProc();
  // Wakes the audio relay thread to look at the plug-in again.
  void WakeAudioRelay();
  // Remembers destroy, which gives a plug-in object the loader made back to its library, for
  // JoinRelays.
  void KeepUntilJoined(std::function<void()> destroy);

  RunContext& run_;
  DisplayBacklog backlog_;  // the display lock, the pending display bytes and their condition
  // Relay i serves display index i; made in the constructor, never replaced.
  std::array<std::unique_ptr<DisplayRelay>, MAX_DISPLAYS> relays_;
  // Indices without a relay that have been logged (at most MAX_DISPLAYS); under backlog_'s lock.
  std::set<int64_t> loggedDisplayIndices_;
  // "./plugins/" + the display plug-in the server named; written before the channel threads.
  std::string displayPluginPath_;

  // Guards audioQueue_, audioQueuedBytes_ and the dropped-audio counts. Taken by the dispatcher
  // and the audio relay thread.
  std::mutex audioMutex_;
  std::deque<WireMessagePtr> audioQueue_;
  int64_t audioQueuedBytes_ = 0;
  int64_t audioDropped_ = 0;                               // dropped since the last line
  std::chrono::steady_clock::time_point audioDropLogged_;  // when that line was written
  std::condition_variable audioWake_;               // audio queued, or the audio plug-in gone
  std::atomic<AudioPlugin*> audioPlugin_{nullptr};  // the running audio plug-in, or null
  std::atomic<bool> audioStartClaimed_{false};      // set by the first StartAudioPlugin
  std::thread audioThread_;  // started once, by StartAudioPlugin; joined by JoinRelays

  // Guards destroyers_: the loader adds (handshake or channel receive thread), JoinRelays
  // takes them all (main thread).
  std::mutex destroyMutex_;
  std::vector<std::function<void()>> destroyers_;  // one per plug-in object made, in order
};

#endif  // BQCLI_MEDIA_MEDIA_RELAYS_H_
