// Our audio plug-in: writes the session's sound (raw 16-bit little-endian stereo PCM at
// 44100 Hz) to a sink named by BQ_AUDIO_SINK:
//   file:PATH     append to the file PATH (made with mode 0600 when missing);
//   exec:COMMAND  pipe into COMMAND's standard input (for example aplay -q -t raw -f cd);
//   unset         pipe into the first of pw-play, paplay and aplay on the PATH that is still
//                 running a moment after its start (one without its sound server exits).
#ifndef BQCLI_PLUGINS_AUDIO_SINK_AUDIO_PLUGIN_H_
#define BQCLI_PLUGINS_AUDIO_SINK_AUDIO_PLUGIN_H_

#include <atomic>
#include <string>
#include <vector>

#include "bq/Plugin.h"
#include "common/ChildProcess.h"
#include "common/StopSignal.h"
#include "common/UniqueFd.h"

namespace bqplugin {

class SinkAudioPlugin final : public AudioPlugin {
 public:
  SinkAudioPlugin() = default;
  ~SinkAudioPlugin() override;
  SinkAudioPlugin(const SinkAudioPlugin&) = delete;
  SinkAudioPlugin& operator=(const SinkAudioPlugin&) = delete;

  const char* GetName() override { return "bqaudio"; }
  void Reserved1() override {}
  bool Start() override;
  void Stop() override;
  // Returns the count taken, or -1 with errno: ENOTCONN before a successful Start, ESHUTDOWN
  // after Stop, EINVAL for a null pointer or negative length, EPIPE when the sink command has
  // gone, else the write's error. owner is not used.
  int32_t Write(const char* data, int32_t length, void* owner) override;

 private:
  enum Phase { NEW, RUNNING, FAILED };

  bool StartSink();
  bool OpenFile(const std::string& path);
  // Starts words with the sink piped into its standard input; false (logged) when it cannot.
  bool RunCommand(const std::vector<std::string>& words);
  enum class PlayerState { RUNNING, EXITED, STOPPED };
  // Waits a moment for a default player just started: EXITED (logged, and forgotten) when it
  // ended at once, STOPPED (ended) when Stop came meanwhile.
  PlayerState Settle(const std::string& program);
  void LogPlayer(const std::string& program);  // the line naming the player and its process

  std::atomic<int> phase_{NEW};
  std::atomic<bool> endReported_{false};
  StopSignal stop_;
  UseGate gate_;        // Write and Start are inside while they use sink_
  UniqueFd sink_;       // non-blocking for a pipe; set by Start, closed by Stop after the gate
  ChildProcess child_;  // the sink command; Start and Stop only
};

}  // namespace bqplugin

#endif  // BQCLI_PLUGINS_AUDIO_SINK_AUDIO_PLUGIN_H_
