// Our own display and audio plug-ins, loaded from the server's list as a session loads them,
// against a real display agent on a loopback TCP port and a real sink file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "media/MediaRelays.h"
#include "media/testing/EchoAgent.h"
#include "media/testing/MediaFixture.h"

namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

std::string FileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

using OurPlugins = MediaTest;

TEST_F(OurPlugins, RelayADisplayAgentAndWriteTheSinkFile) {
  EchoAgent agent;
  ASSERT_NE(agent.port(), 0);
  const std::string sinkPath = dir().Path("sound.pcm");
  ScopedEnv display("BQ_DISPLAY_AGENT", "tcp:127.0.0.1:" + std::to_string(agent.port()));
  ScopedEnv sink("BQ_AUDIO_SINK", "file:" + sinkPath);

  bqprotomsg::ManifestVerified verified;
  auto* entry = verified.add_plugins();
  entry->set_capability_type(bqprotomsg::CAP_DISPLAY_RDP);
  entry->set_filename("libbqdisplay.so");
  entry = verified.add_plugins();
  entry->set_capability_type(bqprotomsg::CAP_AUDIO);
  entry->set_filename("libbqaudio.so");
  media().LoadManifestPlugins(verified);
  ASSERT_TRUE(capture_.Contains(" INFO: Display plugin started.\n")) << capture_.Text();
  ASSERT_TRUE(capture_.Contains(" STATUS: Audio plugin started.\n")) << capture_.Text();
  EXPECT_TRUE(capture_.Contains(" INFO: Loaded display plugin: bqdisplay\n"));

  std::string sent0, sent2, sound;
  for (unsigned i = 0; i < 40; ++i) {
    const std::string a = Pattern(10000 + i, i), b = Pattern(7000 + 3 * i, i + 50);
    const std::string pcm = Pattern(4410, i + 100);
    sent0 += a;
    sound += pcm;
    media().DispatchDisplayData(DisplayMessage(0, a));
    media().DispatchAudio(AudioMessage(pcm));
    if (i % 2 == 0) {
      sent2 += b;
      media().DispatchDisplayData(DisplayMessage(2, b));
    }
  }
  auto got = CollectDisplayOutput({{0, sent0.size()}, {2, sent2.size()}});
  EXPECT_TRUE(got[0] == sent0) << got[0].size() << " of " << sent0.size();
  EXPECT_TRUE(got[2] == sent2) << got[2].size() << " of " << sent2.size();
  EXPECT_EQ(agent.Connections(), 2);  // one per display index
  ASSERT_TRUE(WaitUntil([&] { return FileContents(sinkPath).size() >= sound.size(); }));
  EXPECT_TRUE(FileContents(sinkPath) == sound);

  // The agent goes away: the primary display's end ends the session.
  agent.CloseAll();
  EXPECT_TRUE(WaitUntil([&] { return run().stopFlag.load(); }));
  EXPECT_EQ(run().error.Snapshot().message, "app exit");
}

}  // namespace
