// Our display plug-in, loaded as the client loads it, against real agents: a loopback listener
// in the test and display_test_agent started through exec:.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bq/Plugin.h"
#include "common/Pidfd.h"
#include "testing/PluginLibrary.h"
#include "testing/StderrCapture.h"

namespace {

using bqplugin::OpenPidfd;

constexpr int32_t READ_CAPACITY = 16384;  // what the client passes
constexpr int GENEROUS_WAIT_MS = 20000;

std::string Pattern(size_t length, unsigned seed) {
  std::string data(length, '\0');
  for (size_t i = 0; i < length; ++i)
    data[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return data;
}

// Writes all of data through the plug-in; false when a Write fails.
bool WriteAll(DisplayPlugin* plugin, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const int32_t taken = plugin->Write(
        data.data() + done, static_cast<int32_t>(std::min<size_t>(data.size() - done, 1 << 20)));
    if (taken <= 0) return false;
    done += static_cast<size_t>(taken);
  }
  return true;
}

// Reads through the plug-in until length bytes have come or Read ends.
std::string ReadUpTo(DisplayPlugin* plugin, size_t length, int32_t* last = nullptr) {
  std::string got;
  std::vector<char> buffer(READ_CAPACITY);
  while (got.size() < length) {
    const int32_t count = plugin->Read(buffer.data(), READ_CAPACITY, &got);
    if (last != nullptr) *last = count;
    if (count <= 0) break;
    EXPECT_LE(count, READ_CAPACITY);
    got.append(buffer.data(), static_cast<size_t>(count));
  }
  return got;
}

// Reads one line (the exec agent's greeting) through the plug-in.
std::string ReadLine(DisplayPlugin* plugin) {
  std::string line;
  char c;
  while (plugin->Read(&c, 1, nullptr) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t sent = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

std::string ReceiveUpTo(int fd, size_t length) {
  std::string got;
  char buffer[65536];
  while (got.size() < length) {
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, GENEROUS_WAIT_MS) != 1) break;
    const ssize_t received = recv(fd, buffer, sizeof buffer, 0);
    if (received <= 0) break;
    got.append(buffer, static_cast<size_t>(received));
  }
  return got;
}

// A display agent in the test: listens on a loopback port and takes one connection.
class TestAgent {
 public:
  TestAgent() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~TestAgent() {
    if (connection_ >= 0) close(connection_);
    close(listener_);
  }
  std::string Setting() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
  int Accept() {
    pollfd ready = {listener_, POLLIN, 0};
    if (poll(&ready, 1, GENEROUS_WAIT_MS) == 1) connection_ = accept(listener_, nullptr, nullptr);
    return connection_;
  }
  void Close() {
    close(connection_);
    connection_ = -1;
  }

 private:
  int listener_ = -1;
  int connection_ = -1;
  uint16_t port_ = 0;
};

class DisplayPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.Loaded()) << library_.Error();
    create_ = library_.Symbol<CreateDisplayPluginFn>("CreateDisplayPlugin");
    destroy_ = library_.Symbol<DestroyDisplayPluginFn>("DestroyDisplayPlugin");
    ASSERT_NE(create_, nullptr);
    ASSERT_NE(destroy_, nullptr);
    unsetenv("BQ_DISPLAY_AGENT");
    // Without a setting, a reachable desktop makes the plug-in start our viewer.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    for (DisplayPlugin* plugin : plugins_) destroy_(plugin);
    unsetenv("BQ_DISPLAY_AGENT");
    unsetenv("BQ_DISPLAY_WRITE_TIMEOUT_MS");
  }

  // A plug-in prepared as the client prepares it; destroyed with the test.
  DisplayPlugin* NewPlugin(int32_t index = 0) {
    DisplayPlugin* plugin = create_();
    EXPECT_NE(plugin, nullptr);
    plugins_.push_back(plugin);
    plugin->SetDisplayIndex(index);
    plugin->SetLogger(reinterpret_cast<Logger*>(&plugins_));
    return plugin;
  }

  PluginLibrary library_{BQ_PLUGIN_DIR "/libbqdisplay.so"};
  CreateDisplayPluginFn create_ = nullptr;
  DestroyDisplayPluginFn destroy_ = nullptr;
  std::vector<DisplayPlugin*> plugins_;
};

TEST_F(DisplayPluginTest, StartFailsWithAClearLineWhenTheSettingIsMissingOrWrong) {
  std::string closedPort;
  {
    TestAgent gone;
    closedPort = gone.Setting().substr(std::string("tcp:127.0.0.1:").size());
  }
  struct Case {
    const char* setting;  // null: unset
    std::string line;
  };
  const std::string unset =
      "bqdisplay: display 0: no display agent: BQ_DISPLAY_AGENT is not set and no desktop is "
      "reachable (neither DISPLAY nor WAYLAND_DISPLAY is set).";
  const std::string closed = "tcp:127.0.0.1:" + closedPort;
  const Case cases[] = {
      {nullptr, unset},
      {"", unset},
      {"vnc:127.0.0.1:5900",
       "BQ_DISPLAY_AGENT cannot be used: it must be tcp:HOST:PORT or exec:COMMAND."},
      {"tcp:127.0.0.1", "BQ_DISPLAY_AGENT cannot be used: tcp: needs HOST:PORT."},
      {"tcp::5900", "BQ_DISPLAY_AGENT cannot be used: tcp: needs HOST:PORT."},
      {"tcp:127.0.0.1:0", "the port must be a number from 1 to 65535."},
      {"tcp:127.0.0.1:65536", "the port must be a number from 1 to 65535."},
      {"tcp:[::1]:59x", "the port must be a number from 1 to 65535."},
      {"tcp:192.0.2.7:5900",
       "cannot connect to the display agent at 192.0.2.7 port 5900: 192.0.2.7 is "
       "not an address of this machine (only loopback agents are allowed)."},
      {"tcp:no-such-host.invalid:5900",
       "cannot connect to the display agent at no-such-host.invalid "
       "port 5900: cannot resolve no-such-host.invalid"},
      {closed.c_str(), "cannot connect to the display agent at 127.0.0.1 port " + closedPort +
                           ": Connection refused."},
      {"exec:", "BQ_DISPLAY_AGENT cannot be used: exec: names no command."},
      {"exec:viewer '{host}", "BQ_DISPLAY_AGENT cannot be used: its quotes do not match."},
      {"exec:viewer {host} {port} | tee log",
       "BQ_DISPLAY_AGENT cannot be used: it holds an unquoted |"},
      {"exec:viewer $(id)", "command substitution is not allowed."},
      {"exec:no-such-viewer-for-bq {port}",
       "cannot start the display agent: \"no-such-viewer-for-bq\" "
       "was not found on the PATH."},
      {"exec:/nonexistent/viewer",
       "cannot start the display agent: cannot run /nonexistent/viewer: No "
       "such file or directory."},
  };
  for (const Case& c : cases) {
    const std::string setting = c.setting != nullptr ? c.setting : "(unset)";
    if (c.setting == nullptr) {
      unsetenv("BQ_DISPLAY_AGENT");
    } else {
      setenv("BQ_DISPLAY_AGENT", c.setting, 1);
    }
    StderrCapture capture;
    DisplayPlugin* plugin = NewPlugin();
    EXPECT_FALSE(plugin->Start()) << setting;
    EXPECT_TRUE(capture.Contains(c.line)) << setting << "\n" << capture.Text();
    // A plug-in that did not start neither relays nor starts again.
    char buffer[8];
    errno = 0;
    EXPECT_EQ(plugin->Write("x", 1), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(plugin->Read(buffer, sizeof buffer, nullptr), -1);
    EXPECT_FALSE(plugin->Start());
    plugin->Stop();
  }
}

TEST_F(DisplayPluginTest, WithoutASettingTellsThePersonWhyTheBrowserCannotBeShown) {
  auto startProblem = library_.Symbol<DisplayPluginStartProblemFn>("DisplayPluginStartProblem");
  ASSERT_NE(startProblem, nullptr);
  // Our viewer is looked for beside the running program (this test's), never on the PATH.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string folder = std::string(self).substr(0, std::string(self).rfind('/') + 1);
  struct Case {
    const char* agent;    // BQ_DISPLAY_AGENT, null: unset
    const char* display;  // DISPLAY, null: unset
    const char* wayland;  // WAYLAND_DISPLAY, null: unset
    std::string line;     // on standard error
    const char* problem;  // in the text for the person; null: none
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "no desktop is reachable", "neither DISPLAY nor WAYLAND_DISPLAY"},
      {nullptr, "", "", "no desktop is reachable", "set BQ_DISPLAY_AGENT to tcp:HOST:PORT"},
      {nullptr, ":97", nullptr,
       "cannot start our viewer: our viewer " + folder +
           "bqviewer cannot be run: No such file or directory.",
       "The viewer that shows it is missing"},
      {nullptr, nullptr, "wayland-9", "cannot start our viewer: our viewer " + folder, "Reinstall"},
      {"tcp:127.0.0.1", nullptr, nullptr, "tcp: needs HOST:PORT", nullptr},
  };
  for (const Case& c : cases) {
    const auto set = [](const char* name, const char* value) {
      if (value == nullptr) {
        unsetenv(name);
      } else {
        setenv(name, value, 1);
      }
    };
    set("BQ_DISPLAY_AGENT", c.agent);
    set("DISPLAY", c.display);
    set("WAYLAND_DISPLAY", c.wayland);
    StderrCapture capture;
    DisplayPlugin* plugin = NewPlugin();
    EXPECT_EQ(startProblem(plugin), nullptr) << "before Start";
    EXPECT_FALSE(plugin->Start()) << c.line;
    EXPECT_TRUE(capture.Contains(c.line)) << c.line << "\n" << capture.Text();
    const char* problem = startProblem(plugin);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, nullptr) << c.line;
    } else {
      ASSERT_NE(problem, nullptr) << c.line;
      EXPECT_NE(std::string(problem).find(c.problem), std::string::npos) << problem;
    }
    plugin->Stop();
  }
  EXPECT_EQ(startProblem(nullptr), nullptr);
}

TEST_F(DisplayPluginTest, RelaysLargeDataBothWaysAtOnceInOrder) {
  TestAgent agent;
  setenv("BQ_DISPLAY_AGENT", agent.Setting().c_str(), 1);
  DisplayPlugin* plugin = NewPlugin();
  EXPECT_STREQ(plugin->GetName(), "bqdisplay");
  StderrCapture capture;
  ASSERT_TRUE(plugin->Start());
  const int peer = agent.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(
      capture.Contains("bqdisplay: display 0: connected to the display agent at 127.0.0.1 port"));

  // Both directions at once, more than the socket buffers hold, so neither side may wait for
  // the other to finish first.
  const std::string down = Pattern(8 << 20, 1);
  const std::string up = Pattern(8 << 20, 2);
  std::string agentGot;
  std::string pluginGot;
  bool wrote = false;
  std::thread agentReader([&] { agentGot = ReceiveUpTo(peer, down.size()); });
  std::thread agentWriter([&] { EXPECT_TRUE(SendAll(peer, up)); });
  std::thread pluginReader([&] { pluginGot = ReadUpTo(plugin, up.size()); });
  wrote = WriteAll(plugin, down);
  agentWriter.join();
  pluginReader.join();
  agentReader.join();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(agentGot == down) << agentGot.size();
  EXPECT_TRUE(pluginGot == up) << pluginGot.size();

  // Bad arguments fail without harm, and the relay goes on.
  char buffer[4];
  errno = 0;
  EXPECT_EQ(plugin->Write(nullptr, 5), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(plugin->Write("x", -1), -1);
  EXPECT_EQ(plugin->Read(nullptr, 10, nullptr), -1);
  EXPECT_EQ(plugin->Read(buffer, 0, nullptr), -1);
  EXPECT_EQ(plugin->Read(buffer, -4, nullptr), -1);
  EXPECT_EQ(plugin->Write("x", 0), 0);
  EXPECT_EQ(plugin->Write("ok", 2), 2);
  EXPECT_EQ(ReceiveUpTo(peer, 2), "ok");

  // The agent goes away: Read returns the end, once what it sent has been read.
  ASSERT_TRUE(SendAll(peer, "last"));
  agent.Close();
  int32_t last = 1;
  EXPECT_EQ(ReadUpTo(plugin, 100, &last), "last");
  EXPECT_EQ(last, 0);
  EXPECT_EQ(plugin->Read(buffer, sizeof buffer, nullptr), 0);
  // Writing finds the connection gone (the first write may still be taken before the reset).
  int32_t taken = 1;
  for (int attempt = 0; attempt < 1000 && taken > 0; ++attempt) {
    taken = plugin->Write("more", 4);
    if (taken > 0) poll(nullptr, 0, 5);
  }
  EXPECT_EQ(taken, -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
  EXPECT_TRUE(capture.Contains("bqdisplay: display 0: the display agent closed the connection.\n"));
}

TEST_F(DisplayPluginTest, StopReleasesBlockedReadAndWriteAndClosesTheConnection) {
  TestAgent agent;
  setenv("BQ_DISPLAY_AGENT", agent.Setting().c_str(), 1);
  DisplayPlugin* plugin = NewPlugin(2);
  ASSERT_TRUE(plugin->Start());
  const int peer = agent.Accept();
  ASSERT_GE(peer, 0);

  // The agent neither sends nor reads: Read waits for data, Write for room.
  std::atomic<int64_t> written{0};
  int32_t readResult = 1;
  int32_t writeResult = 1;
  std::thread reader([&] {
    char buffer[READ_CAPACITY];
    readResult = plugin->Read(buffer, READ_CAPACITY, nullptr);
  });
  std::thread writer([&] {
    const std::string chunk(1 << 20, 'w');
    while ((writeResult = plugin->Write(chunk.data(), static_cast<int32_t>(chunk.size()))) > 0) {
      written += writeResult;
    }
  });
  // Wait until the writer has filled the socket buffers (its writes stop adding up).
  int64_t seen = -1;
  for (int round = 0; round < 400 && written.load() != seen; ++round) {
    seen = written.load();
    poll(nullptr, 0, 50);
  }
  StderrCapture capture;
  plugin->Stop();
  reader.join();
  writer.join();
  EXPECT_EQ(readResult, 0);
  EXPECT_EQ(writeResult, -1);
  EXPECT_TRUE(capture.Contains("bqdisplay: display 2: stopped.\n"));
  EXPECT_FALSE(capture.Contains("failed")) << capture.Text();

  // Every later call fails at once; a second Stop does nothing.
  char buffer[8];
  EXPECT_EQ(plugin->Read(buffer, sizeof buffer, nullptr), 0);
  errno = 0;
  EXPECT_EQ(plugin->Write("x", 1), -1);
  EXPECT_EQ(errno, ESHUTDOWN);
  plugin->Stop();
  EXPECT_FALSE(plugin->Start());

  // The agent finds its connection closed once it has drained what came before.
  const std::string rest = ReceiveUpTo(peer, static_cast<size_t>(written.load()) + 1);
  EXPECT_EQ(rest.size(), static_cast<size_t>(written.load()));
}

// The library's write without waiting: as much as the connection takes now, in order with the
// rest of the stream, then 0 while the agent reads nothing; failing calls say why.
TEST_F(DisplayPluginTest, WriteNowTakesWhatTheConnectionTakesAndNeverWaits) {
  auto writeNow = library_.Symbol<WriteDisplayPluginNowFn>("WriteDisplayPluginNow");
  ASSERT_NE(writeNow, nullptr);
  TestAgent agent;
  setenv("BQ_DISPLAY_AGENT", agent.Setting().c_str(), 1);
  DisplayPlugin* plugin = NewPlugin(1);
  errno = 0;
  EXPECT_EQ(writeNow(plugin, "x", 1), -1);
  EXPECT_EQ(errno, ENOTCONN);
  ASSERT_TRUE(plugin->Start());
  const int peer = agent.Accept();
  ASSERT_GE(peer, 0);

  const struct {
    DisplayPlugin* plugin;
    const char* data;
    int32_t length;
    int32_t result;
  } arguments[] = {
      {nullptr, "x", 1, -1}, {plugin, nullptr, 1, -1}, {plugin, "x", -1, -1}, {plugin, "x", 0, 0}};
  for (const auto& c : arguments) {
    errno = 0;
    EXPECT_EQ(writeNow(c.plugin, c.data, c.length), c.result) << c.length;
    if (c.result < 0) {
      EXPECT_EQ(errno, EINVAL) << c.length;
    }
  }

  // The agent reads nothing: the connection's buffers fill, the last call that takes anything
  // takes part of what it is offered, and the next takes nothing.
  const std::string stream = Pattern(64 << 20, 3);
  constexpr size_t CHUNK = 1 << 20;
  size_t taken = 0;
  int32_t count = 0;
  bool partial = false;
  while (taken + CHUNK <= stream.size()) {
    count = writeNow(plugin, stream.data() + taken, static_cast<int32_t>(CHUNK));
    if (count <= 0) break;
    partial = partial || static_cast<size_t>(count) < CHUNK;
    taken += static_cast<size_t>(count);
  }
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(partial);
  EXPECT_GT(taken, 0u);
  // Write goes on where the write without waiting stopped.
  std::string agentGot;
  std::thread agentReader([&] { agentGot = ReceiveUpTo(peer, taken + 5); });
  EXPECT_TRUE(WriteAll(plugin, "after"));
  agentReader.join();
  EXPECT_TRUE(agentGot == stream.substr(0, taken) + "after") << agentGot.size() << " of " << taken;
  EXPECT_EQ(writeNow(plugin, "now", 3), 3);
  EXPECT_EQ(ReceiveUpTo(peer, 3), "now");

  plugin->Stop();
  errno = 0;
  EXPECT_EQ(writeNow(plugin, "x", 1), -1);
  EXPECT_EQ(errno, ESHUTDOWN);
}

// Whether thread tid of this process is blocked in poll, as a wait for a descriptor is.
bool BlockedInPoll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// While Read waits for a launched agent to connect, the write without waiting takes nothing
// at once rather than waiting with it.
TEST_F(DisplayPluginTest, WriteNowDoesNotWaitForAnAgentStillToConnect) {
  auto writeNow = library_.Symbol<WriteDisplayPluginNowFn>("WriteDisplayPluginNow");
  ASSERT_NE(writeNow, nullptr);
  setenv("BQ_DISPLAY_AGENT", "exec:sleep 30", 1);  // started, never connects
  DisplayPlugin* plugin = NewPlugin(1);
  ASSERT_TRUE(plugin->Start());
  std::atomic<pid_t> readerTid{0};
  std::atomic<bool> readEnded{false};
  int32_t readResult = 1;
  std::thread reader([&] {
    readerTid = static_cast<pid_t>(syscall(SYS_gettid));
    char buffer[READ_CAPACITY];
    readResult = plugin->Read(buffer, READ_CAPACITY, nullptr);
    readEnded = true;
  });
  // The reader waits for the agent once it sits in poll (with the connection's lock held).
  for (int round = 0; round < GENEROUS_WAIT_MS && !(readerTid != 0 && BlockedInPoll(readerTid));
       ++round) {
    poll(nullptr, 0, 1);
  }
  ASSERT_TRUE(BlockedInPoll(readerTid));
  EXPECT_EQ(writeNow(plugin, "x", 1), 0);
  EXPECT_FALSE(readEnded.load());  // still waiting: the write did not wait for its end
  plugin->Stop();
  reader.join();
  EXPECT_EQ(readResult, 0);
}

TEST_F(DisplayPluginTest, AnAgentThatTakesNothingIsTakenForGoneAfterTheWriteTimeOut) {
  TestAgent agent;
  setenv("BQ_DISPLAY_AGENT", agent.Setting().c_str(), 1);
  // A setting that is no number of milliseconds is refused with a line (and the default kept).
  setenv("BQ_DISPLAY_WRITE_TIMEOUT_MS", "0", 1);
  {
    StderrCapture capture;
    DisplayPlugin* plugin = NewPlugin(1);
    ASSERT_TRUE(plugin->Start());
    ASSERT_GE(agent.Accept(), 0);
    EXPECT_TRUE(
        capture.Contains("bqdisplay: display 1: BQ_DISPLAY_WRITE_TIMEOUT_MS is not a "
                         "number of milliseconds from 1 to 2147483647; using 30000.\n"))
        << capture.Text();
    plugin->Stop();
    agent.Close();
  }

  setenv("BQ_DISPLAY_WRITE_TIMEOUT_MS", "200", 1);
  StderrCapture capture;
  DisplayPlugin* plugin = NewPlugin();
  ASSERT_TRUE(plugin->Start());
  const int peer = agent.Accept();
  ASSERT_GE(peer, 0);
  // The agent reads nothing: once the socket buffers are full, Write waits for room that never
  // comes. Read waits alongside, as the client's receive thread does.
  auto writer = std::async(std::launch::async, [&] {
    const std::string chunk(1 << 20, 'w');
    int32_t result;
    while ((result = plugin->Write(chunk.data(), static_cast<int32_t>(chunk.size()))) > 0) {
    }
    return std::make_pair(result, errno);
  });
  auto reader = std::async(std::launch::async, [&] {
    char buffer[64];
    return plugin->Read(buffer, sizeof buffer, nullptr);
  });
  const bool ended =
      writer.wait_for(std::chrono::milliseconds(GENEROUS_WAIT_MS)) == std::future_status::ready;
  if (!ended) plugin->Stop();  // releases the calls, so that the failure ends the test
  EXPECT_TRUE(ended);
  const std::pair<int32_t, int> written = writer.get();
  EXPECT_EQ(written.first, -1);
  EXPECT_EQ(written.second, ETIMEDOUT);
  // The agent counts as gone both ways: the reading side ends too, and so does the agent's
  // connection.
  EXPECT_EQ(reader.get(), 0);
  EXPECT_TRUE(
      capture.Contains("bqdisplay: display 0: the display agent took no data for 200 ms; "
                       "closing its connection.\n"))
      << capture.Text();
  errno = 0;
  EXPECT_EQ(plugin->Write("x", 1), -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
  EXPECT_FALSE(capture.Contains("failed")) << capture.Text();  // the end is logged once
  EXPECT_FALSE(capture.Contains("closed the connection")) << capture.Text();
  char buffer[65536];
  ssize_t received = 1;
  pollfd ready = {peer, POLLIN, 0};
  while (received > 0 && poll(&ready, 1, GENEROUS_WAIT_MS) == 1) {
    received = recv(peer, buffer, sizeof buffer, 0);
  }
  EXPECT_EQ(received, 0);
}

// The agent process behind a greeting "agent PID".
int AgentPidfd(const std::string& greeting) {
  if (greeting.compare(0, 6, "agent ") != 0) return -1;
  return OpenPidfd(std::stoi(greeting.substr(6)));
}

bool Gone(int pidfd) {
  pollfd exited = {pidfd, POLLIN, 0};
  return poll(&exited, 1, 0) == 1;
}

TEST_F(DisplayPluginTest, ExecStartsOneAgentPerDisplayAndEndsItOnStop) {
  setenv("BQ_DISPLAY_AGENT", "exec:" DISPLAY_TEST_AGENT " {host} '{port}' echo", 1);
  StderrCapture capture;
  DisplayPlugin* primary = NewPlugin(0);
  DisplayPlugin* secondary = NewPlugin(1);
  ASSERT_TRUE(primary->Start());
  ASSERT_TRUE(secondary->Start());
  EXPECT_TRUE(capture.Contains("bqdisplay: display 1: started the display agent " DISPLAY_TEST_AGENT
                               " (process "));

  const int primaryAgent = AgentPidfd(ReadLine(primary));
  const int secondaryAgent = AgentPidfd(ReadLine(secondary));
  ASSERT_GE(primaryAgent, 0);
  ASSERT_GE(secondaryAgent, 0);
  EXPECT_TRUE(capture.Contains("bqdisplay: display 0: the display agent connected.\n"));

  // Each display echoes its own stream through its own agent.
  const std::string zero = Pattern(1 << 20, 3);
  const std::string one = Pattern(300000, 4);
  std::string zeroBack;
  std::string oneBack;
  std::thread zeroReader([&] { zeroBack = ReadUpTo(primary, zero.size()); });
  std::thread oneReader([&] { oneBack = ReadUpTo(secondary, one.size()); });
  EXPECT_TRUE(WriteAll(primary, zero));
  EXPECT_TRUE(WriteAll(secondary, one));
  zeroReader.join();
  oneReader.join();
  EXPECT_TRUE(zeroBack == zero);
  EXPECT_TRUE(oneBack == one);

  // Stop ends the agent before it returns; the other display goes on.
  primary->Stop();
  EXPECT_TRUE(Gone(primaryAgent));
  EXPECT_FALSE(Gone(secondaryAgent));
  EXPECT_EQ(secondary->Write("still", 5), 5);
  EXPECT_EQ(ReadUpTo(secondary, 5), "still");
  secondary->Stop();
  EXPECT_TRUE(Gone(secondaryAgent));
  EXPECT_TRUE(capture.Contains("bqdisplay: display 1: ended the display agent.\n"));
  close(primaryAgent);
  close(secondaryAgent);
}

TEST_F(DisplayPluginTest, StopKillsAnAgentThatIgnoresTheEndAndSigterm) {
  setenv("BQ_DISPLAY_AGENT", "exec:" DISPLAY_TEST_AGENT " {host} {port} stubborn", 1);
  DisplayPlugin* plugin = NewPlugin();
  ASSERT_TRUE(plugin->Start());
  const int agentPid = AgentPidfd(ReadLine(plugin));
  ASSERT_GE(agentPid, 0);
  plugin->Stop();
  EXPECT_TRUE(Gone(agentPid));
  close(agentPid);
}

// Collects every exited child of the process group, as the client's SIGCHLD handler does.
void ReapChildren(int) {
  const int savedErrno = errno;
  while (waitpid(0, nullptr, WNOHANG) > 0) {
  }
  errno = savedErrno;
}

TEST_F(DisplayPluginTest, AnAgentThatExitsBeforeConnectingEndsReadAndWrite) {
  setenv("BQ_DISPLAY_AGENT", "exec:" DISPLAY_TEST_AGENT " {host} {port} exit", 1);
  for (const bool clientReaps : {false, true}) {
    struct sigaction reaper = {};
    struct sigaction previous = {};
    reaper.sa_handler = ReapChildren;
    reaper.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    if (clientReaps) sigaction(SIGCHLD, &reaper, &previous);
    StderrCapture capture;
    DisplayPlugin* plugin = NewPlugin(clientReaps ? 1 : 0);
    ASSERT_TRUE(plugin->Start());
    char buffer[8];
    errno = 0;
    EXPECT_EQ(plugin->Read(buffer, sizeof buffer, nullptr), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(plugin->Write("x", 1), -1);
    plugin->Stop();
    if (clientReaps) sigaction(SIGCHLD, &previous, nullptr);
    // Without the handler the status is there to read; with it, it may have been taken.
    const std::string text = capture.Text();
    EXPECT_NE(text.find("the display agent exited before it connected ("), std::string::npos)
        << text;
    if (!clientReaps) {
      EXPECT_NE(text.find("(exit status 3)"), std::string::npos) << text;
    }
  }
}

TEST_F(DisplayPluginTest, RefusesAConnectionFromAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
  // The agent runs as nobody, from a copy nobody can reach: its connection is refused, it sees
  // the end and exits.
  char directory[] = "/tmp/bqagentXXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string agent = std::string(directory) + "/display_test_agent";
  ASSERT_EQ(system(("cp " DISPLAY_TEST_AGENT " " + agent).c_str()), 0);
  ASSERT_EQ(chmod(directory, 0755), 0);
  ASSERT_EQ(chmod(agent.c_str(), 0755), 0);
  setenv("BQ_DISPLAY_AGENT",
         ("exec:/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + agent +
          " {host} {port} echo")
             .c_str(),
         1);
  StderrCapture capture;
  DisplayPlugin* plugin = NewPlugin();
  ASSERT_TRUE(plugin->Start());
  char buffer[8];
  EXPECT_EQ(plugin->Read(buffer, sizeof buffer, nullptr), -1);
  EXPECT_TRUE(
      capture.Contains("bqdisplay: display 0: refused a connection to the display agent's port "
                       "from user id 65534.\n"))
      << capture.Text();
  EXPECT_FALSE(capture.Contains("the display agent connected."));
  EXPECT_EQ(system(("rm -rf " + std::string(directory)).c_str()), 0);
}

}  // namespace
