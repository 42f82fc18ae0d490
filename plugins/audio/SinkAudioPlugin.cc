/*
 * Delivers the client's sound to a file or to the standard input of a player process. Start picks
 * the sink from BQ_AUDIO_SINK or tries the default players, and leaves an open descriptor in
 * sink_; Write then feeds that descriptor, waiting whenever a pipe is full. Stop may come from
 * another thread during either: it raises stop_ to end their waits, then closes gate_ and waits
 * for them to leave before it touches sink_ and child_. The phase lets an object start only once,
 * and Write gets through only while it is RUNNING.
 */
#include "audio/SinkAudioPlugin.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "common/Command.h"
#include "common/PluginLog.h"
#include "common/QuietWrite.h"
#include "common/WriteEntry.h"

namespace bqplugin {

static const char* const LOG_PREFIX = "bqaudio";
// At Stop the player reads the end of its input; it gets this long to play out what it holds
// and exit before SIGTERM, and this long after SIGTERM before SIGKILL.
static constexpr int PLAYER_EXIT_WAIT_MS = 1000;
// With the 2000 ms that End allows after SIGKILL, a player that will not go can hold Stop for
// about 4 seconds.
static constexpr int PLAYER_TERM_WAIT_MS = 1000;
// A player that cannot reach its sound server (pw-play without PipeWire, paplay without a
// PulseAudio server) exits at once; one still running after this long is taken as usable.
static constexpr int PLAYER_SETTLE_MS = 500;

// The players tried without a setting, in this order, each told to read CD-quality raw PCM
// from its standard input.
struct DefaultPlayer {
  const char* name;
  std::vector<std::string> arguments;
};
static const std::vector<DefaultPlayer>& DefaultPlayers() {
  static const std::vector<DefaultPlayer> players = {
      {"pw-play", {"--rate=44100", "--channels=2", "--format=s16", "-"}},
      {"paplay", {"--raw", "--rate=44100", "--channels=2", "--format=s16le"}},
      {"aplay", {"-q", "-t", "raw", "-f", "cd"}},
  };
  return players;
}

// Covers an object destroyed without a Stop, whose player would otherwise not get its time to play
// out.
SinkAudioPlugin::~SinkAudioPlugin() { Stop(); }

bool SinkAudioPlugin::Start() {
  int expected = NEW;
  // Moving from NEW straight to FAILED claims the only start and makes failure the default: each
  // early return or exception below leaves the phase right without further work.
  if (!phase_.compare_exchange_strong(expected, FAILED)) {
    PLUGIN_LOG(LOG_PREFIX, "Start refused: the plug-in was started before.");
    return false;
  }
  // Held until return, so a Stop on another thread waits for the sink and the phase to be settled
  // before it cleans up.
  GateUse use(gate_);
  if (!use.Entered()) {
    PLUGIN_LOG(LOG_PREFIX, "Start refused: the plug-in was stopped.");
    return false;
  }
  bool started = false;
  // Exceptions such as a failed allocation end here and become a false result instead of passing
  // into the client.
  try {
    started = StartSink();
  } catch (const std::exception& e) {
    PLUGIN_LOG(LOG_PREFIX, "cannot start: " << e.what());
  } catch (...) {
    PLUGIN_LOG(LOG_PREFIX, "cannot start.");
  }
  // Stored only after sink_ is set, so Write cannot get through to a sink that is not open yet.
  if (started) phase_.store(RUNNING);
  return started;
}

bool SinkAudioPlugin::StartSink() {
  // Without this descriptor nothing could wake a Write that waits on a full pipe.
  if (!stop_.Valid()) {
    PLUGIN_LOG(LOG_PREFIX, "cannot start: no event descriptor: " << ErrnoText(errno));
    return false;
  }
  static const std::string FILE_PREFIX = "file:";
  static const std::string EXEC_PREFIX = "exec:";
  const char* value = getenv("BQ_AUDIO_SINK");
  // An empty setting counts as unset and leads to the default players.
  if (value != nullptr && *value != '\0') {
    const std::string setting = value;
    if (setting.compare(0, FILE_PREFIX.size(), FILE_PREFIX) == 0) {
      return OpenFile(setting.substr(FILE_PREFIX.size()));
    }
    if (setting.compare(0, EXEC_PREFIX.size(), EXEC_PREFIX) == 0) {
      std::vector<std::string> words;
      std::string error;
      if (!SplitCommand(setting.substr(EXEC_PREFIX.size()), &words, &error)) {
        PLUGIN_LOG(LOG_PREFIX, "BQ_AUDIO_SINK cannot be used: " << error << ".");
        return false;
      }
      if (!RunCommand(words)) return false;
      // Unlike a default player, a named command is not watched for an early exit; if it ends at
      // once, a later Write reports it.
      LogPlayer(words[0]);
      return true;
    }
    PLUGIN_LOG(LOG_PREFIX, "BQ_AUDIO_SINK cannot be used: it must be file:PATH or exec:COMMAND.");
    return false;
  }
  for (const DefaultPlayer& player : DefaultPlayers()) {
    const std::string path = FindOnPath(player.name);
    if (path.empty()) continue;
    std::vector<std::string> words = {path};
    words.insert(words.end(), player.arguments.begin(), player.arguments.end());
    if (!RunCommand(words)) continue;
    const PlayerState state = Settle(path);
    if (state == PlayerState::RUNNING) {
      LogPlayer(path);
      return true;
    }
    // Stop has come, so no further player is started and the "no sound output" line is not logged.
    if (state == PlayerState::STOPPED) return false;
  }
  PLUGIN_LOG(LOG_PREFIX,
             "no sound output: BQ_AUDIO_SINK is not set and none of pw-play, paplay "
             "and aplay could be started from the PATH. Set BQ_AUDIO_SINK to "
             "file:PATH or exec:COMMAND.");
  return false;
}

// Waits on the player's pidfd, which becomes readable when it exits. Running out of time is the
// good outcome here.
SinkAudioPlugin::PlayerState SinkAudioPlugin::Settle(const std::string& program) {
  const Readiness ready = WaitReady(child_.PidFd(), POLLIN, stop_, PLAYER_SETTLE_MS);
  if (ready != Readiness::READY) {
    // A wait that failed also counts as running, so only a seen exit rules a player out.
    if (ready != Readiness::STOPPED) return PlayerState::RUNNING;
    sink_.Reset();
    child_.End(/*exitWaitMs=*/0, PLAYER_TERM_WAIT_MS);
    return PlayerState::STOPPED;
  }
  std::string how;
  // Has to come before End, which collects the exit status and drops the pidfd it is read through.
  child_.Exited(&how);
  PLUGIN_LOG(LOG_PREFIX, "the sound player " << program << " (process " << child_.Pid()
                                             << ") ended at once (" << how
                                             << "); trying the next one.");
  sink_.Reset();
  // Empties child_, which refuses another Start while it holds a process. The player has exited,
  // so the zero waits send no signal.
  child_.End(/*exitWaitMs=*/0, /*termWaitMs=*/0);
  return PlayerState::EXITED;
}

void SinkAudioPlugin::LogPlayer(const std::string& program) {
  PLUGIN_LOG(LOG_PREFIX,
             "playing the sound through " << program << " (process " << child_.Pid() << ").");
}

bool SinkAudioPlugin::OpenFile(const std::string& path) {
  if (path.empty()) {
    PLUGIN_LOG(LOG_PREFIX, "BQ_AUDIO_SINK cannot be used: file: names no file.");
    return false;
  }
  // Non-blocking, so that a named pipe without a reader fails here instead of hanging Start.
  sink_.Reset(
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
  if (!sink_.Valid()) {
    PLUGIN_LOG(LOG_PREFIX,
               "cannot open the sound file " << path << ": " << ErrnoText(errno) << ".");
    return false;
  }
  PLUGIN_LOG(LOG_PREFIX, "writing the sound to " << path << ".");
  return true;
}

bool SinkAudioPlugin::RunCommand(const std::vector<std::string>& words) {
  int ends[2];
  // Close-on-exec keeps the write end out of the player; holding a copy, it would never see the
  // end of its own input.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    PLUGIN_LOG(LOG_PREFIX, "cannot make a pipe: " << ErrnoText(errno) << ".");
    return false;
  }
  // Our copy of the read end closes on return. The player then holds the reading side, and its
  // exit turns later writes into EPIPE.
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  std::string error;
  if (!child_.Start(words, readEnd.Get(), &error)) {
    PLUGIN_LOG(LOG_PREFIX, "cannot start the sound player: " << error << ".");
    return false;
  }
  // The write end alone is non-blocking, so that Stop can interrupt a write to a full pipe.
  fcntl(writeEnd.Get(), F_SETFL, fcntl(writeEnd.Get(), F_GETFL) | O_NONBLOCK);
  sink_ = std::move(writeEnd);
  return true;
}

int32_t SinkAudioPlugin::Write(const char* data, int32_t length, void* /*owner*/) {
  WriteEntry entry(gate_, data, length, phase_, RUNNING);
  if (!entry.Proceed()) return entry.Result();
  for (;;) {
    const ssize_t written = WriteWithoutSigpipe(sink_.Get(), data, static_cast<size_t>(length));
    // May be less than length: with room for 4096 of 16384 bytes it returns 4096, and the caller
    // offers the rest again.
    if (written > 0) return static_cast<int32_t>(written);
    if (written == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      // A write that returns 0 sets no errno, so it is reported as EIO.
      const int error = written == 0 ? EIO : errno;
      // Only the first failure is logged, however often the client goes on writing.
      if (!endReported_.exchange(true)) {
        PLUGIN_LOG(LOG_PREFIX,
                   (error == EPIPE ? std::string("the sound player has gone.")
                                   : "writing the sound failed: " + ErrnoText(error) + "."));
      }
      // Set after logging, which may itself change errno.
      errno = error;
      return -1;
    }
    // There is no time limit, so a player that stops reading holds the caller here until Stop
    // raises stop_.
    const Readiness ready = WaitReady(sink_.Get(), POLLOUT, stop_, /*timeoutMs=*/-1);
    if (ready == Readiness::STOPPED) {
      errno = ESHUTDOWN;
      return -1;
    }
    if (ready == Readiness::FAILED) return -1;
  }
}

void SinkAudioPlugin::Stop() {
  // Must come before the gate: a Write waiting on a full pipe stays inside until it sees this, and
  // CloseAndWait would wait for it without end.
  stop_.Raise();
  if (!gate_.CloseAndWait()) return;
  const bool wasRunning = phase_.load() == RUNNING;
  // Closing comes before End, because a player still waiting for input would use up its whole exit
  // time and then get SIGTERM.
  sink_.Reset();  // the player reads the end of its input
  if (child_.Started()) child_.End(PLAYER_EXIT_WAIT_MS, PLAYER_TERM_WAIT_MS);
  if (wasRunning) PLUGIN_LOG(LOG_PREFIX, "stopped.");
}

}  // namespace bqplugin

// Returns null when memory runs out, since no exception may cross the C interface.
extern "C" AudioPlugin* CreateAudioPlugin() {
  return new (std::nothrow) bqplugin::SinkAudioPlugin();
}

// The object is freed by the same library that allocated it; null does nothing.
extern "C" void DestroyAudioPlugin(AudioPlugin* plugin) { delete plugin; }
