// Our audio plug-in, loaded as the client loads it, against real sink files and commands.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bq/Plugin.h"
#include "common/Pidfd.h"
#include "testing/PluginLibrary.h"
#include "testing/StderrCapture.h"

namespace {

using bqplugin::OpenPidfd;

// Byte i is (i * 31 + seed + i / 509) mod 256. With seed 1 that gives 1, 32, 63 and so on. Without
// the i / 509 term the data would repeat every 256 bytes, and a lost or doubled block of that size
// could go unseen. At i = 509 the term adds one, giving 165 instead of 164.
std::string Pattern(size_t length, unsigned seed) {
  std::string data(length, '\0');
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>((i * 31 + seed + i / 509) & 0xff);
  return data;
}

// Writes all of data as the client's audio thread does; false when a Write fails.
bool WriteAll(AudioPlugin* plugin, const std::string& data, void* owner) {
  // Write may take less than it is offered, so each round goes on from the first byte not yet
  // taken. Empty data returns true without calling Write.
  size_t done = 0;
  while (done < data.size()) {
    const int32_t taken =
        plugin->Write(data.data() + done, static_cast<int32_t>(data.size() - done), owner);
    // Zero counts as a failure too, since a Write that takes nothing would keep this loop going
    // forever.
    if (taken <= 0) return false;
    done += static_cast<size_t>(taken);
  }
  return true;
}

size_t CountOf(const std::string& text, const std::string& fragment) {
  size_t count = 0;
  // The search resumes one character after the last match, so overlapping matches count: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
    ++count;
  return count;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  // A file that cannot be opened gives an empty string, so a missing file and an empty one look
  // the same to the caller.
  all << in.rdbuf();
  return all.str();
}

// The process the plug-in said it started ("... (process N)."), as a pidfd.
int PlayerPidfd(const std::string& log) {
  // The last match is used, so when several players were logged this is the latest one.
  const size_t at = log.rfind("(process ");
  if (at == std::string::npos) return -1;
  // "(process " is 9 characters long, and stoi stops at the closing parenthesis. The caller owns
  // the descriptor and closes it.
  return OpenPidfd(std::stoi(log.substr(at + 9)));
}

// Gives each test a private directory and a plug-in made through the library's exported functions.
// Tests change BQ_AUDIO_SINK and PATH for the whole process, so both are put back in order
// afterwards.
class AudioPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.Loaded()) << library_.Error();
    create_ = library_.Symbol<CreateAudioPluginFn>("CreateAudioPlugin");
    destroy_ = library_.Symbol<DestroyAudioPluginFn>("DestroyAudioPlugin");
    ASSERT_NE(create_, nullptr);
    ASSERT_NE(destroy_, nullptr);
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char directory[] = "/tmp/bqaudioXXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    dir_ = directory;
    const char* path = getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    // A sink set in the environment of whoever runs the tests must not decide their outcome.
    unsetenv("BQ_AUDIO_SINK");
  }
  void TearDown() override {
    // Plug-ins go before the directory: destroying one stops it, which ends its player and closes
    // the files being written there.
    for (AudioPlugin* plugin : plugins_) destroy_(plugin);
    unsetenv("BQ_AUDIO_SINK");
    // PATH has to be back before the next line, because a test may have left it at dir_, where the
    // shell would find no rm.
    setenv("PATH", savedPath_.c_str(), 1);
    ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0);
  }

  AudioPlugin* NewPlugin() {
    AudioPlugin* plugin = create_();
    EXPECT_NE(plugin, nullptr);
    // The fixture owns the plug-in, so a test that leaves early through an ASSERT still has it
    // destroyed.
    plugins_.push_back(plugin);
    return plugin;
  }

  PluginLibrary library_{BQ_PLUGIN_DIR "/libbqaudio.so"};
  CreateAudioPluginFn create_ = nullptr;
  DestroyAudioPluginFn destroy_ = nullptr;
  std::vector<AudioPlugin*> plugins_;
  std::string dir_;
  std::string savedPath_;
};

TEST_F(AudioPluginTest, StartFailsWithAClearLineWhenThereIsNoSink) {
  struct Case {
    const char* setting;  // null: unset, with a PATH that holds no player
    std::string line;
  };
  const Case cases[] = {
      {nullptr,
       "bqaudio: no sound output: BQ_AUDIO_SINK is not set and none of pw-play, paplay and "
       "aplay could be started from the PATH. Set BQ_AUDIO_SINK to file:PATH or "
       "exec:COMMAND.\n"},
      {"speaker", "bqaudio: BQ_AUDIO_SINK cannot be used: it must be file:PATH or exec:COMMAND.\n"},
      {"file:", "bqaudio: BQ_AUDIO_SINK cannot be used: file: names no file.\n"},
      {"file:/nonexistent-dir/sound.pcm",
       "bqaudio: cannot open the sound file /nonexistent-dir/sound.pcm: No such file or "
       "directory.\n"},
      {"file:/tmp", "bqaudio: cannot open the sound file /tmp: Is a directory.\n"},
      {"exec:", "bqaudio: BQ_AUDIO_SINK cannot be used: the command is empty.\n"},
      {"exec:aplay | tee copy", "bqaudio: BQ_AUDIO_SINK cannot be used: it holds an unquoted |"},
      {"exec:no-such-player-for-bq -q",
       "bqaudio: cannot start the sound player: \"no-such-player-for-bq\" was not found on the "
       "PATH.\n"},
  };
  // The directory is empty, so neither the default players nor the named command can be found,
  // whatever the machine has installed.
  setenv("PATH", dir_.c_str(), 1);
  for (const Case& c : cases) {
    if (c.setting == nullptr) {
      unsetenv("BQ_AUDIO_SINK");
    } else {
      setenv("BQ_AUDIO_SINK", c.setting, 1);
    }
    StderrCapture capture;
    // Each case needs a new plug-in, since Start works once per object and refuses any later call.
    AudioPlugin* plugin = NewPlugin();
    EXPECT_FALSE(plugin->Start());
    EXPECT_TRUE(capture.Contains(c.line)) << (c.setting ? c.setting : "(unset)") << "\n"
                                          << capture.Text();
    // Cleared first, so that the value checked below must come from this Write.
    errno = 0;
    EXPECT_EQ(plugin->Write("pcm", 3, nullptr), -1);
    EXPECT_EQ(errno, ENOTCONN);
    // Stop has to cope with a plug-in that has neither a sink nor a player.
    plugin->Stop();
  }
}

TEST_F(AudioPluginTest, FileSinkAppendsInOrder) {
  const std::string existing = dir_ + "/existing.pcm";
  const std::string fresh = dir_ + "/fresh.pcm";
  { std::ofstream(existing) << "old"; }
  for (const std::string& path : {existing, fresh}) {
    setenv("BQ_AUDIO_SINK", ("file:" + path).c_str(), 1);
    AudioPlugin* plugin = NewPlugin();
    EXPECT_STREQ(plugin->GetName(), "bqaudio");
    ASSERT_TRUE(plugin->Start());
    // The two blocks differ in seed and length, so swapped, lost or doubled writes change the
    // file.
    const std::string first = Pattern(700000, 1);
    const std::string second = Pattern(4096, 2);
    EXPECT_TRUE(WriteAll(plugin, first, this));
    EXPECT_TRUE(WriteAll(plugin, second, this));
    plugin->Stop();
    // The sink appends and does not truncate, so "old" stays in front: 3 + 700000 + 4096 bytes in
    // that file.
    const std::string before = path == existing ? "old" : "";
    EXPECT_TRUE(ReadFile(path) == before + first + second) << path;
  }
  struct stat info;
  ASSERT_EQ(stat(fresh.c_str(), &info), 0);
  // Only the new file is checked, because the mode given to open applies only when it creates the
  // file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);  // the session's sound is for this user
}

TEST_F(AudioPluginTest, ExecSinkHasEverythingWhenStopReturns) {
  const std::string out = dir_ + "/piped.pcm";
  // The single quotes keep the script as one word, and the path after it becomes $0 inside the
  // script. The inner exec replaces the shell with cat, so the process the plug-in tracks is the
  // one that writes the file.
  setenv("BQ_AUDIO_SINK", ("exec:sh -c 'exec cat > \"$0\"' " + out).c_str(), 1);
  StderrCapture capture;
  AudioPlugin* plugin = NewPlugin();
  ASSERT_TRUE(plugin->Start());
  // Taken while the player is still tracked. After Stop has collected it, its number could belong
  // to another process, while this descriptor still means the same one.
  const int player = PlayerPidfd(capture.Text());
  ASSERT_GE(player, 0) << capture.Text();
  // 3 MiB is 48 times a 64 KiB pipe, so the writer has to wait for room many times.
  const std::string sound = Pattern(3 << 20, 3);
  EXPECT_TRUE(WriteAll(plugin, sound, nullptr));
  plugin->Stop();
  pollfd exited = {player, POLLIN, 0};
  // With a timeout of 0 the player must have ended already, not merely be about to.
  EXPECT_EQ(poll(&exited, 1, 0), 1);  // the player has ended
  close(player);
  EXPECT_TRUE(ReadFile(out) == sound);
  EXPECT_TRUE(capture.Contains("bqaudio: playing the sound through sh (process "));
}

TEST_F(AudioPluginTest, WithoutASettingTheFirstPlayerOnThePathGetsRawCdAudio) {
  // Stand-in players that note their arguments and keep what they are fed.
  auto install = [&](const std::string& name) {
    const std::string path = dir_ + "/" + name;
    // printf writes one argument per line, without the program's own name. cat needs its full path
    // because PATH holds only dir_.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << dir_ << "/args\"\n"
                        << "exec /bin/cat > \"" << dir_ << "/played\"\n";
    chmod(path.c_str(), 0755);
  };
  struct Case {
    std::vector<std::string> installed;
    std::string chosen;
    std::string arguments;
  };
  // Installed scripts stay for later cases, so the cases run from the least preferred player to
  // the most preferred; each adds one that must win over those already there.
  const Case cases[] = {
      {{"aplay"}, "aplay", "-q\n-t\nraw\n-f\ncd\n"},
      {{"aplay", "paplay"}, "paplay", "--raw\n--rate=44100\n--channels=2\n--format=s16le\n"},
      {{"aplay", "paplay", "pw-play"}, "pw-play", "--rate=44100\n--channels=2\n--format=s16\n-\n"},
  };
  setenv("PATH", dir_.c_str(), 1);
  for (const Case& c : cases) {
    for (const std::string& name : c.installed) install(name);
    StderrCapture capture;
    AudioPlugin* plugin = NewPlugin();
    ASSERT_TRUE(plugin->Start()) << capture.Text();
    EXPECT_TRUE(WriteAll(plugin, "frames", nullptr));
    // Stop waits for the player to read the end of its input and exit, so both files are complete
    // when they are read below.
    plugin->Stop();
    EXPECT_TRUE(
        capture.Contains("playing the sound through " + dir_ + "/" + c.chosen + " (process"))
        << capture.Text();
    EXPECT_EQ(ReadFile(dir_ + "/args"), c.arguments) << c.chosen;
    EXPECT_EQ(ReadFile(dir_ + "/played"), "frames") << c.chosen;
  }
}

// A player that exits at once (pw-play without its sound server) is passed over for the next
// one that keeps running; with none of those, Start fails and says why.
TEST_F(AudioPluginTest, WithoutASettingAPlayerThatExitsAtOnceIsPassedOver) {
  const std::string quitter = "#!/bin/sh\nexit 1\n";
  const std::string player = "#!/bin/sh\nexec /bin/cat > \"" + dir_ + "/played\"\n";
  auto install = [&](const std::string& name, const std::string& script) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << script;
    chmod(path.c_str(), 0755);
  };
  setenv("PATH", dir_.c_str(), 1);
  // paplay is left out here. A player that is not found is skipped without a line, which is why
  // exactly two "ended at once" lines are expected.
  install("pw-play", quitter);
  install("aplay", quitter);
  {
    StderrCapture capture;
    AudioPlugin* plugin = NewPlugin();
    EXPECT_FALSE(plugin->Start());
    for (const char* name : {"pw-play", "aplay"}) {
      EXPECT_TRUE(capture.Contains("bqaudio: the sound player " + dir_ + "/" + name + " (process "))
          << capture.Text();
    }
    EXPECT_EQ(CountOf(capture.Text(), ") ended at once (exit status 1); trying the next one.\n"),
              2u)
        << capture.Text();
    EXPECT_TRUE(
        capture.Contains("bqaudio: no sound output: BQ_AUDIO_SINK is not set and none of "
                         "pw-play, paplay and aplay could be started from the PATH."));
    EXPECT_FALSE(capture.Contains("playing the sound through")) << capture.Text();
    errno = 0;
    EXPECT_EQ(plugin->Write("pcm", 3, nullptr), -1);
    EXPECT_EQ(errno, ENOTCONN);
  }

  // paplay comes between the two quitters in the order tried: pw-play is passed over, paplay is
  // kept and aplay is not reached.
  install("paplay", player);
  StderrCapture capture;
  AudioPlugin* plugin = NewPlugin();
  ASSERT_TRUE(plugin->Start()) << capture.Text();
  EXPECT_TRUE(capture.Contains("bqaudio: playing the sound through " + dir_ + "/paplay (process"))
      << capture.Text();
  EXPECT_TRUE(WriteAll(plugin, "frames", nullptr));
  plugin->Stop();
  EXPECT_EQ(ReadFile(dir_ + "/played"), "frames");
}

TEST_F(AudioPluginTest, APlayerThatWentAwayFailsWriteWithoutSigpipe) {
  // Even with SIGPIPE at its default action, which would end the process.
  struct sigaction fatal = {};
  struct sigaction previous = {};
  fatal.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &fatal, &previous);
  // A command named in the setting is not watched after its start, so Start succeeds although true
  // exits at once.
  setenv("BQ_AUDIO_SINK", "exec:true", 1);
  StderrCapture capture;
  AudioPlugin* plugin = NewPlugin();
  ASSERT_TRUE(plugin->Start());
  const std::string chunk(16384, 's');
  int32_t taken;
  // The pipe may take some chunks before true has exited, so the number of successful writes is
  // not fixed; only the final failure is checked.
  while ((taken = plugin->Write(chunk.data(), static_cast<int32_t>(chunk.size()), nullptr)) > 0) {
  }
  EXPECT_EQ(taken, -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(plugin->Write(chunk.data(), 10, nullptr), -1);
  // The signal action belongs to the whole process, so it is put back for the tests that follow.
  sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_TRUE(capture.Contains("bqaudio: the sound player has gone.\n"));
  plugin->Stop();
}

TEST_F(AudioPluginTest, StopReleasesAWriteBlockedOnAPlayerThatDoesNotRead) {
  setenv("BQ_AUDIO_SINK", "exec:sleep 1000", 1);
  StderrCapture capture;
  AudioPlugin* plugin = NewPlugin();
  ASSERT_TRUE(plugin->Start());
  const int player = PlayerPidfd(capture.Text());
  ASSERT_GE(player, 0);
  // Needs no atomic: the writer thread alone uses it until join, and it is read only after that.
  int32_t result = 1;
  std::atomic<int64_t> written{0};
  std::thread writer([&] {
    const std::string chunk(16384, 'b');
    while ((result = plugin->Write(chunk.data(), static_cast<int32_t>(chunk.size()), nullptr)) >
           0) {
      written += result;
    }
  });
  // Once the pipe is full (64 KiB) the next Write waits for room that never comes.
  for (int round = 0; round < 2000 && written.load() < 65536; ++round) poll(nullptr, 0, 10);
  EXPECT_GE(written.load(), 65536);
  // Called while the writer is inside Write: Stop must wake it and wait for it to leave before
  // closing the sink.
  plugin->Stop();
  writer.join();
  EXPECT_EQ(result, -1);
  errno = 0;
  EXPECT_EQ(plugin->Write("x", 1, nullptr), -1);
  EXPECT_EQ(errno, ESHUTDOWN);
  pollfd exited = {player, POLLIN, 0};
  EXPECT_EQ(poll(&exited, 1, 0), 1);  // sleep ignores its input's end and got SIGTERM
  close(player);
  // Bad arguments fail without harm.
  EXPECT_EQ(plugin->Write(nullptr, 4, nullptr), -1);
  EXPECT_EQ(plugin->Write("x", -4, nullptr), -1);
}

}  // namespace
