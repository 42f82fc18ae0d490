// Our own display and audio plug-ins, loaded from the server's list as a session loads them,
// against a real display agent on a loopback TCP port and a real sink file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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

// A display agent that takes nothing: it listens, but never accepts, so the kernel completes
// each connection and fills its buffers, and no byte is ever read.
class SilentAgent {
 public:
  SilentAgent() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        listen(listener_, 8) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentAgent() {
    if (listener_ >= 0) close(listener_);
  }
  SilentAgent(const SilentAgent&) = delete;
  SilentAgent& operator=(const SilentAgent&) = delete;

  // The port it listens on; 0 when it could not listen.
  int port() const { return port_; }

 private:
  int listener_;
  int port_ = 0;
};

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
  // Our plug-in takes display data from the dispatcher without ever holding it.
  EXPECT_TRUE(media().getClientItem(0)->WritesWithoutWaiting());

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

// An agent that takes nothing ends its display after the write time-out as one that went away
// does: a further display leaves the session running, the primary one ends it.
TEST_F(OurPlugins, ADisplayAgentThatTakesNothingEndsItsDisplayAfterTheWriteTimeOut) {
  SilentAgent agent;
  ASSERT_NE(agent.port(), 0);
  ScopedEnv display("BQ_DISPLAY_AGENT", "tcp:127.0.0.1:" + std::to_string(agent.port()));
  ScopedEnv timeout("BQ_DISPLAY_WRITE_TIMEOUT_MS", "200");
  media().SetDisplayPluginPath("./plugins/libbqdisplay.so");
  ASSERT_TRUE(media().LoadPlugin("./plugins/libbqdisplay.so", bqprotomsg::CAP_DISPLAY_RDP, 0));
  // More than the loopback socket buffers hold, so that the plug-in's Write must wait.
  const std::string chunk = Pattern(1 << 20, 1);
  for (int32_t index : {1, 0}) {
    for (int i = 0; i < 48; ++i) media().DispatchDisplayData(DisplayMessage(index, chunk));
    ASSERT_TRUE(WaitUntil([&] { return !media().getClientItem(index)->RelayOpen(); })) << index;
    // Both relay threads end, each with its line (either may come first).
    EXPECT_TRUE(WaitUntil([&] {
      const std::string text = capture_.Text();
      return media().getClientItem(index)->LoadedState() == DISPLAY_RELAY_ENDED &&
             CountOf(text,
                     " INFO: Read socket: Disconnected.  Display receive thread "
                     "exiting.\n") == (index == 1 ? 1u : 2u) &&
             CountOf(text,
                     " STATUS: Write display socket: Disconnected (110).  Exiting "
                     "thread.\n") == (index == 1 ? 1u : 2u);
    })) << capture_.Text();
    EXPECT_EQ(media().PendingDisplayBytes(), 0);
    EXPECT_EQ(CountOf(capture_.Text(),
                      " STATUS: Write display socket: Disconnected (110).  Exiting thread.\n"),
              index == 1 ? 1u : 2u)
        << capture_.Text();
    if (index == 1) {
      EXPECT_FALSE(run().stopFlag);
      EXPECT_FALSE(run().error.IsPending());
    }
  }
  EXPECT_TRUE(run().stopFlag);
  EXPECT_EQ(run().error.Snapshot().message, "app exit");
}

// Without a setting and without a desktop the session would run blind: the person gets the
// error dialog saying why and what to set. A further display that fails says nothing more.
TEST_F(OurPlugins, WithoutADisplayAgentOrADesktopThePersonIsToldWhy) {
  unsetenv("BQ_DISPLAY_AGENT");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  media().SetDisplayPluginPath("./plugins/libbqdisplay.so");
  ASSERT_TRUE(media().LoadPlugin("./plugins/libbqdisplay.so", bqprotomsg::CAP_DISPLAY_RDP, 2));
  EXPECT_NE(capture_.Text().find(" ERROR: Fatal error: Could not start display plugin.\n"),
            std::string::npos);
  EXPECT_FALSE(run().error.IsPending());
  ASSERT_TRUE(media().LoadPlugin("./plugins/libbqdisplay.so", bqprotomsg::CAP_DISPLAY_RDP, 0));
  ASSERT_TRUE(run().error.IsPending());
  const ErrorReport report = run().error.Snapshot();
  EXPECT_EQ(report.message, "The remote browser cannot be shown.");
  EXPECT_NE(report.detail.find("neither DISPLAY nor WAYLAND_DISPLAY is set"), std::string::npos)
      << report.detail;
  EXPECT_NE(report.detail.find("BQ_DISPLAY_AGENT"), std::string::npos) << report.detail;
  EXPECT_EQ(capture_.Text().find("Display plugin started."), std::string::npos);
}

}  // namespace
