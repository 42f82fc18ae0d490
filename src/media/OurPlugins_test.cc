// Our own display and audio plug-ins, loaded from the server's list as a session loads them,
// against a real display agent on a loopback TCP port and a real sink file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "media/MediaDispatch.h"
#include "media/PluginLoader.h"
#include "media/testing/MediaFixture.h"

namespace {

// A display agent listening on 127.0.0.1: echoes every connection on a thread of its own.
class EchoAgent {
 public:
  EchoAgent() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback: " << strerror(errno);
      return;
    }
    port_ = ntohs(address.sin_port);
    if (pipe(stopPipe_) != 0) ADD_FAILURE() << "pipe: " << strerror(errno);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~EchoAgent() {
    if (acceptor_.joinable()) {
      (void)!write(stopPipe_[1], "x", 1);
      acceptor_.join();
    }
    CloseAll();
    for (std::thread& thread : echoes_) thread.join();
    for (int fd : {listener_, stopPipe_[0], stopPipe_[1]})
      if (fd >= 0) close(fd);
  }
  EchoAgent(const EchoAgent&) = delete;
  EchoAgent& operator=(const EchoAgent&) = delete;

  int port() const { return port_; }
  int Connections() const { return connections_.load(); }

  // Ends every connection, as an agent that goes away.
  void CloseAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard<std::mutex> lock(mutex_);
      fds_.push_back(fd);
      echoes_.emplace_back([fd] {
        std::vector<char> buffer(65536);
        for (;;) {
          const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) break;
          for (ssize_t done = 0; done < got;) {
            const ssize_t sent = send(fd, buffer.data() + done, got - done, MSG_NOSIGNAL);
            if (sent <= 0) return;
            done += sent;
          }
        }
      });
    }
  }

  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;  // guards fds_ and echoes_
  std::vector<int> fds_;
  std::vector<std::thread> echoes_;
};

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
  LoadManifestPlugins(main(), verified);
  ASSERT_TRUE(capture_.Contains(" INFO: Display plugin started.\n")) << capture_.Text();
  ASSERT_TRUE(capture_.Contains(" STATUS: Audio plugin started.\n")) << capture_.Text();
  EXPECT_TRUE(capture_.Contains(" INFO: Loaded display plugin: bqdisplay\n"));

  std::string sent0, sent2, sound;
  for (unsigned i = 0; i < 40; ++i) {
    const std::string a = Pattern(10000 + i, i), b = Pattern(7000 + 3 * i, i + 50);
    const std::string pcm = Pattern(4410, i + 100);
    sent0 += a;
    sound += pcm;
    DispatchDisplayData(main(), DisplayMessage(0, a));
    DispatchAudio(main(), AudioMessage(pcm));
    if (i % 2 == 0) {
      sent2 += b;
      DispatchDisplayData(main(), DisplayMessage(2, b));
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
  EXPECT_TRUE(WaitUntil([&] { return main().stopFlag.load(); }));
  EXPECT_EQ(main().error.Snapshot().message, "app exit");
}

}  // namespace
