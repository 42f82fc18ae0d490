// The display plug-in's own cost: 100-byte round trips and a 16 KiB stream through the plug-in
// to an agent on loopback (BQ_DISPLAY_AGENT=tcp:) and to an agent it starts on a socket pair
// (no setting, a desktop named: the agent is the "bqviewer" built beside this program), each
// beside the same traffic on a plain loopback socket.
// Run with --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "bq/Plugin.h"
#include "testing/PluginLibrary.h"

namespace {

// An agent on a loopback port: echoes or swallows what one connection sends.
class BenchAgent {
 public:
  // The address keeps port 0, so bind takes a free port the kernel picks and getsockname reads it
  // back, for instance for the next agent while an earlier port is still winding down.
  explicit BenchAgent(bool echo) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, once the socket listens and port_ is set. A client may connect before Serve
    // reaches accept, since the kernel queues the connection. echo is captured by value because
    // the constructor's parameter is gone while the thread still runs.
    thread_ = std::thread([this, echo] { Serve(echo); });
  }
  ~BenchAgent() {
    // Serve returns when its connection ends, so the client must have closed its side before this
    // join. The plug-in benchmarks get that order by declaring the agent before the connection,
    // the plain ones by calling close(fd) before they return.
    thread_.join();
    close(listener_);
  }
  BenchAgent(const BenchAgent&) = delete;
  BenchAgent& operator=(const BenchAgent&) = delete;
  uint16_t port() const { return port_; }

 private:
  void Serve(bool echo) {
    const int connection = accept(listener_, nullptr, nullptr);
    const int on = 1;
    // Without this, Nagle's algorithm could hold back a small reply until earlier data is
    // acknowledged, and the round trip would measure that delay.
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char buffer[65536];
    ssize_t received;
    // Without echo the data is dropped, but it must still be read: otherwise the socket buffers
    // would fill and the streaming sender would stall. recv gives 0 once the client closes, which
    // ends the thread.
    while ((received = recv(connection, buffer, sizeof buffer, 0)) > 0) {
      if (echo &&
          send(connection, buffer, static_cast<size_t>(received), MSG_NOSIGNAL) != received) {
        break;
      }
    }
    close(connection);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The baseline's client side, with the same TCP_NODELAY as the agent's side. The caller owns the
// descriptor and closes it.
int PlainConnection(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// The display plug-in connected to the agent on port, as the client starts it.
class PluginConnection {
 public:
  explicit PluginConnection(uint16_t port) : library_(BQ_PLUGIN_DIR "/libbqdisplay.so") {
    setenv("BQ_DISPLAY_AGENT", ("tcp:127.0.0.1:" + std::to_string(port)).c_str(), 1);
    plugin_ = library_.Symbol<CreateDisplayPluginFn>("CreateDisplayPlugin")();
    plugin_->SetDisplayIndex(0);
    started_ = plugin_->Start();
  }
  // Stop comes first because it closes the connection, which lets the agent's thread end. The
  // plug-in is then destroyed through its own library, while library_ still exists: members go
  // after this body.
  ~PluginConnection() {
    plugin_->Stop();
    library_.Symbol<DestroyDisplayPluginFn>("DestroyDisplayPlugin")(plugin_);
  }
  PluginConnection(const PluginConnection&) = delete;
  PluginConnection& operator=(const PluginConnection&) = delete;
  bool started() const { return started_; }
  DisplayPlugin* operator->() { return plugin_; }

 private:
  PluginLibrary library_;
  DisplayPlugin* plugin_ = nullptr;
  bool started_ = false;
};

// The display plug-in with the agent it starts itself on a socket pair, echoing or not.
class PairConnection {
 public:
  explicit PairConnection(bool echo) : library_(BQ_PLUGIN_DIR "/libbqdisplay.so") {
    // A PluginConnection leaves its setting behind in this process, and the benchmarks may run
    // interleaved. Left set, it would send this plug-in to an old port instead of making it start
    // its own agent.
    unsetenv("BQ_DISPLAY_AGENT");
    setenv("DISPLAY", ":bench", 1);  // only looked at, never opened
    // Set before Start, so that the process started there can inherit it.
    setenv("BQ_BENCH_AGENT", echo ? "echo" : "sink", 1);
    plugin_ = library_.Symbol<CreateDisplayPluginFn>("CreateDisplayPlugin")();
    plugin_->SetDisplayIndex(0);
    started_ = plugin_->Start();
  }
  ~PairConnection() {
    plugin_->Stop();
    library_.Symbol<DestroyDisplayPluginFn>("DestroyDisplayPlugin")(plugin_);
  }
  PairConnection(const PairConnection&) = delete;
  PairConnection& operator=(const PairConnection&) = delete;
  bool started() const { return started_; }
  DisplayPlugin* operator->() { return plugin_; }

 private:
  PluginLibrary library_;
  DisplayPlugin* plugin_ = nullptr;
  bool started_ = false;
};

constexpr size_t SMALL = 100;
// Both the streamed message's size and the room offered to each plug-in Read.
constexpr size_t LARGE = 16384;

void BM_RoundTrip100Plain(benchmark::State& state) {
  BenchAgent agent(/*echo=*/true);
  const int fd = PlainConnection(agent.port());
  char message[SMALL] = {};
  char back[SMALL];
  for (auto _ : state) {
    send(fd, message, SMALL, MSG_NOSIGNAL);
    // A stream may split the reply: if 60 bytes come first, got is 60 and the next recv asks for
    // the other 40. Each part overwrites the start of back, as the contents are not looked at.
    for (size_t got = 0; got < SMALL;) got += static_cast<size_t>(recv(fd, back, SMALL - got, 0));
  }
  close(fd);
}

void BM_RoundTrip100Plugin(benchmark::State& state) {
  BenchAgent agent(/*echo=*/true);
  PluginConnection plugin(agent.port());
  if (!plugin.started()) state.SkipWithError("the plug-in did not start");
  char message[SMALL] = {};
  char back[LARGE];
  for (auto _ : state) {
    plugin->Write(message, SMALL);
    for (size_t got = 0; got < SMALL;) {
      // Offering 16384 bytes cannot read into a later reply, because the next message is written
      // after all 100 bytes of this one are back.
      got += static_cast<size_t>(plugin->Read(back, static_cast<int32_t>(LARGE), nullptr));
    }
  }
}

// An iteration ends when the socket has taken the message, not when the agent has read it. Over
// many iterations the full buffers hold the sender to the agent's pace.
void BM_Stream16KPlain(benchmark::State& state) {
  BenchAgent agent(/*echo=*/false);
  const int fd = PlainConnection(agent.port());
  const std::string message(LARGE, 'd');
  for (auto _ : state) {
    for (size_t sent = 0; sent < LARGE;) {
      sent += static_cast<size_t>(send(fd, message.data() + sent, LARGE - sent, MSG_NOSIGNAL));
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(LARGE));
  close(fd);
}

void BM_Stream16KPlugin(benchmark::State& state) {
  BenchAgent agent(/*echo=*/false);
  PluginConnection plugin(agent.port());
  if (!plugin.started()) state.SkipWithError("the plug-in did not start");
  const std::string message(LARGE, 'd');
  for (auto _ : state) {
    // Write may take part of what it is offered: after 10000 bytes, the next call offers the
    // remaining 6384.
    for (size_t sent = 0; sent < LARGE;) {
      sent += static_cast<size_t>(
          plugin->Write(message.data() + sent, static_cast<int32_t>(LARGE - sent)));
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(LARGE));
}

void BM_RoundTrip100Pair(benchmark::State& state) {
  PairConnection plugin(/*echo=*/true);
  // After SkipWithError the loop below runs no iterations, so no return is needed.
  if (!plugin.started()) state.SkipWithError("the plug-in did not start its agent");
  char message[SMALL] = {};
  char back[LARGE];
  for (auto _ : state) {
    plugin->Write(message, SMALL);
    for (size_t got = 0; got < SMALL;) {
      got += static_cast<size_t>(plugin->Read(back, static_cast<int32_t>(LARGE), nullptr));
    }
  }
}

void BM_Stream16KPair(benchmark::State& state) {
  PairConnection plugin(/*echo=*/false);
  if (!plugin.started()) state.SkipWithError("the plug-in did not start its agent");
  const std::string message(LARGE, 'd');
  for (auto _ : state) {
    for (size_t sent = 0; sent < LARGE;) {
      sent += static_cast<size_t>(
          plugin->Write(message.data() + sent, static_cast<int32_t>(LARGE - sent)));
    }
  }
  // Gives the report a byte rate: 1000 iterations count as 16384000 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(LARGE));
}

// Wall-clock time is what counts, since part of the work happens in the agent's thread or process
// while the measuring thread is blocked. That thread's CPU time would leave this out.
BENCHMARK(BM_RoundTrip100Plain)->UseRealTime();
BENCHMARK(BM_RoundTrip100Pair)->UseRealTime();
BENCHMARK(BM_Stream16KPair)->UseRealTime();
BENCHMARK(BM_RoundTrip100Plugin)->UseRealTime();
BENCHMARK(BM_Stream16KPlain)->UseRealTime();
BENCHMARK(BM_Stream16KPlugin)->UseRealTime();

}  // namespace
