// The TLS channel against plain OpenSSL on the same loopback connection set-up, interleaved in
// one run: 16 KiB Display frames each way (MB/s) and round trips of 100-byte frames.
//   secure_channel_bench [Google Benchmark flags]   BQ_BENCH_ROUNDS=N (default 5) rounds
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "BuildConfig.h"
#include "net/SecureChannel.h"
#include "net/TcpSocket.h"
#include "net/testing/TlsTestServer.h"
#include "proto/Frame.h"

namespace {

// The payload alone fills the 16384 bytes that one TLS record can carry, so a framed message never
// fits in a single record.
constexpr size_t DISPLAY_BYTES = 16 * 1024;
constexpr size_t SMALL_BYTES = 100;
// 64 frames of 16 KiB make 1 MiB of payload per timed batch, which spreads the cost of the one
// wait for the server over many writes.
constexpr int FRAMES_PER_BATCH = 64;

WireMessage DisplayMessage(size_t size) {
  WireMessage message;
  message.mutable_display()->set_display_data(std::string(size, 'd'));
  DeriveMessageType(message);
  return message;
}

// The wire bytes of message, as the plain peer sends them.
std::string FrameBytes(const WireMessage& message) {
  size_t size = 0;
  // SerializeFrame returns the buffer and reports its length through size; the string copies the
  // bytes, so they outlive the local buffer.
  FrameBuffer frame = SerializeFrame(message, &size);
  return std::string(reinterpret_cast<const char*>(frame.get()), size);
}

// A plain OpenSSL client set up as the channel sets itself up: TLS 1.2, the generic client
// certificate, the server verified against the same bundle and host name.
SSL_CTX* PlainContext() {
  // Built on the first call and then shared by each PlainClient, so later connections don't load
  // the certificate files again.
  static SSL_CTX* const context = [] {
    SSL_CTX* created = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(created, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(created, TLS1_2_VERSION);
    SSL_CTX_load_verify_locations(created, TestDataPath(CA_BUNDLE_FILE).c_str(), nullptr);
    SSL_CTX_use_certificate_file(created, TestDataPath(GENERIC_CLIENT_FILE).c_str(),
                                 SSL_FILETYPE_PEM);
    // The callback has to be in place before the key is loaded, because loading the encrypted key
    // calls it for the pass phrase.
    SSL_CTX_set_default_passwd_cb(created, SecureChannel::ctx_password_callback);
    SSL_CTX_use_PrivateKey_file(created, TestDataPath(GENERIC_CLIENT_FILE).c_str(),
                                SSL_FILETYPE_PEM);
    // This checks the certificate chain only; the host name is set for each connection in
    // PlainClient::Connect.
    SSL_CTX_set_verify(created, SSL_VERIFY_PEER, nullptr);
    return created;
  }();
  return context;
}

// Has the same Connect(port) as ChannelClient, so the benchmark templates can pick either type at
// compile time. An object is meant for one Connect, which creates its ssl_.
class PlainClient {
 public:
  bool Connect(uint16_t port) {
    if (!socket_.Connect("127.0.0.1", port)) return false;
    socket_.SetNoDelay(true);
    ssl_ = SSL_new(PlainContext());
    // SSL_set_fd doesn't hand over the descriptor: SSL_free leaves it open and socket_ still owns
    // it.
    SSL_set_fd(ssl_, socket_.Descriptor());
    // The name must be set before SSL_connect, which checks it during the handshake; the TCP
    // address plays no part in that check.
    SSL_set1_host(ssl_, "localhost");
    return SSL_connect(ssl_) == 1;
  }
  // Shutting the socket down ends the server's blocked read or write. The benchmarks declare the
  // client after the server, so this runs before the server is destroyed. After a failed TCP
  // connect ssl_ is null, which SSL_free ignores.
  ~PlainClient() {
    socket_.ShutdownBoth();
    SSL_free(ssl_);
  }
  SSL* ssl() { return ssl_; }

 private:
  TcpSocket socket_;
  SSL* ssl_ = nullptr;
};

class ChannelClient {
 public:
  ChannelClient() : channel_(TestDataDir()) {}
  bool Connect(uint16_t port) {
    if (!socket_.Connect("127.0.0.1", port)) return false;
    socket_.SetNoDelay(true);
    // The generic certificate is chosen to match the one PlainContext loads, so that both peers do
    // the same handshake work.
    return channel_.Connect(&socket_, BQ_SERVICE_DOMAIN, /*useMachineCertificate=*/false,
                            "localhost");
  }
  ~ChannelClient() {
    channel_.Disconnect();
    channel_.Shutdown();
  }
  SecureChannel& channel() { return channel_; }

 private:
  // Declared before channel_, so it is destroyed after the channel that was given its address.
  TcpSocket socket_;
  SecureChannel channel_;
};

// Bytes the server has taken in, for a writer to wait on.
class Received {
 public:
  // The lock is released before the notification, so the woken writer doesn't run straight into a
  // mutex that is still held.
  void Add(size_t n) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bytes_ += n;
    }
    changed_.notify_all();
  }
  void End() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  // False when the connection ended before total bytes arrived.
  bool WaitFor(uint64_t total) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested under the lock before sleeping, so bytes counted before the call are
    // not missed.
    changed_.wait(lock, [&] { return bytes_ >= total || ended_; });
    // The count decides and not ended_: a connection that closed after delivering total bytes
    // still gives true.
    return bytes_ >= total;
  }

 private:
  std::mutex mutex_;  // guards bytes_ and ended_
  std::condition_variable changed_;
  uint64_t bytes_ = 0;
  bool ended_ = false;
};

// Client to server: batches of frames, each timed until the server has read all of it.
template <bool CHANNEL>
void BM_SendDisplay(benchmark::State& state) {
  const WireMessage message = DisplayMessage(DISPLAY_BYTES);
  const std::string frame = FrameBytes(message);
  // Declared before the server because the session below holds a reference to it; locals are
  // destroyed in reverse order, so it outlives the server.
  Received received;
  TlsTestServer server;
  server.ServeOne([&](SSL* ssl) {
    std::vector<uint8_t> buffer(64 * 1024);
    size_t got = 0;
    while (SSL_read_ex(ssl, buffer.data(), buffer.size(), &got) == 1) received.Add(got);
    // Wakes a writer that would otherwise wait for bytes that can no longer come.
    received.End();
  });
  std::conditional_t<CHANNEL, ChannelClient, PlainClient> client;
  if (!client.Connect(server.port())) {
    state.SkipWithError("connect failed");
    return;
  }
  // Runs on across batches, as the count in Received does: the second batch waits for 128 frames
  // in total, not for 64.
  uint64_t sent = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < FRAMES_PER_BATCH; ++i) {
      bool ok;
      if constexpr (CHANNEL) {
        // The channel is handed the message and the plain peer a ready frame, so the cost of
        // framing counts on the channel's side only.
        ok = client.channel().WriteMessage(message);
      } else {
        ok =
            SslWriteAll(client.ssl(), reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
      }
      if (!ok) {
        state.SkipWithError("write failed");
        return;
      }
      // WaitFor relies on the channel putting exactly as many bytes on the wire as FrameBytes
      // gives; with fewer, the wait would last until the connection ended.
      sent += frame.size();
    }
    // Without this wait the clock would stop when the last bytes were in the socket buffers, not
    // when the server had read them.
    if (!received.WaitFor(sent)) {
      state.SkipWithError("connection ended");
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(sent));
}

// Server to client: the server writes frames as fast as the client takes them.
template <bool CHANNEL>
void BM_ReceiveDisplay(benchmark::State& state) {
  const std::string frame = FrameBytes(DisplayMessage(DISPLAY_BYTES));
  TlsTestServer server;
  server.ServeOne([&](SSL* ssl) {
    // Ends when a write fails, which happens once the client shuts its socket down.
    while (SslWriteAll(ssl, reinterpret_cast<const uint8_t*>(frame.data()), frame.size())) {
    }
  });
  std::conditional_t<CHANNEL, ChannelClient, PlainClient> client;
  if (!client.Connect(server.port())) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<uint8_t> buffer(frame.size());
  for (auto _ : state) {
    bool ok;
    if constexpr (CHANNEL) {
      WireMessagePtr message = client.channel().ReadMessage();
      ok = message != nullptr;
    } else {
      // The frames are all the same size, so the plain peer can read a fixed count and needn't
      // look at the prefix. It doesn't parse the message either, while the channel does.
      ok = SslReadFully(client.ssl(), buffer.data(), buffer.size());
    }
    if (!ok) {
      state.SkipWithError("read failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}

// One 100-byte frame out, the echo back in.
template <bool CHANNEL>
void BM_RoundTrip(benchmark::State& state) {
  const WireMessage message = DisplayMessage(SMALL_BYTES);
  const std::string frame = FrameBytes(message);
  TlsTestServer server;
  server.ServeOne(EchoSession);
  std::conditional_t<CHANNEL, ChannelClient, PlainClient> client;
  if (!client.Connect(server.port())) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<uint8_t> buffer(frame.size());
  for (auto _ : state) {
    bool ok;
    if constexpr (CHANNEL) {
      // A failed write skips the read, which would wait for an echo that isn't coming.
      ok = client.channel().WriteMessage(message) && client.channel().ReadMessage() != nullptr;
    } else {
      ok =
          SslWriteAll(client.ssl(), reinterpret_cast<const uint8_t*>(frame.data()), frame.size()) &&
          SslReadFully(client.ssl(), buffer.data(), buffer.size());
    }
    if (!ok) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

struct Workload {
  const char* name;
  const char* unit;  // what the summary reports
  void (*channel)(benchmark::State&);
  void (*plain)(benchmark::State&);
  // Must agree with the functions: true only where they call SetIterationTime, as BM_SendDisplay
  // does.
  bool manualTime;
};

const Workload WORKLOADS[] = {
    {"SendDisplay16K", "MB/s", BM_SendDisplay<true>, BM_SendDisplay<false>, true},
    {"ReceiveDisplay16K", "MB/s", BM_ReceiveDisplay<true>, BM_ReceiveDisplay<false>, false},
    {"RoundTrip100", "round trips/s", BM_RoundTrip<true>, BM_RoundTrip<false>, false},
};

// Records what a registered name stands for, so the summary needn't take the name apart. workload
// is an index into WORKLOADS.
struct RunKey {
  size_t workload;
  bool channel;
  int round;
};

// Prints the usual table and keeps each run's rate for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Filled by main before the run; rates is filled during it, and PrintSummary joins the two by
  // name.
  std::map<std::string, RunKey> keys;
  std::map<std::string, double> rates;  // per second: MB or round trips

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregate rows and failed runs are passed over, so they show up as missing rounds and not
      // as rates.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string name = run.benchmark_name();
      // The library appends the kind of clock to the name, so
      // "RoundTrip100/plain/round:0/real_time" has to be cut back to "RoundTrip100/plain/round:0"
      // to match its key.
      for (const std::string suffix : {"/manual_time", "/real_time"}) {
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
          name.resize(name.size() - suffix.size());
        }
      }
      const auto bytes = run.counters.find("bytes_per_second");
      const auto items = run.counters.find("items_per_second");
      if (bytes != run.counters.end()) {
        // Decimal megabytes: 104857600 bytes per second gives 104.9 here, while it is 100 MiB per
        // second.
        rates[name] = bytes->second.value / 1e6;
      } else if (items != run.counters.end()) {
        rates[name] = items->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintSummary(int rounds) const {
    printf("\nSummary of %d interleaved rounds: median (min..max)\n", rounds);
    for (size_t w = 0; w < std::size(WORKLOADS); ++w) {
      // Indexed by round, with -1 for a round without a rate, so that the two peers' results from
      // the same round stay paired.
      std::vector<double> channel(rounds, -1), plain(rounds, -1), ratios;
      for (const auto& [name, key] : keys) {
        // A run left out by a benchmark filter has a key but no rate.
        if (key.workload != w || rates.count(name) == 0) continue;
        (key.channel ? channel : plain)[key.round] = rates.at(name);
      }
      for (int r = 0; r < rounds; ++r) {
        // The ratio is taken within a round, where both peers ran close together, and the median
        // is taken afterwards.
        if (channel[r] > 0 && plain[r] > 0) ratios.push_back(channel[r] / plain[r]);
      }
      const auto describe = [](std::vector<double> values) {
        values.erase(std::remove(values.begin(), values.end(), -1.0), values.end());
        if (values.empty()) return std::string("n/a");
        std::sort(values.begin(), values.end());
        char text[96];
        // With an even count this takes the upper of the two middle values: of 1, 2, 3 and 4 it
        // gives 3.
        const double median = values[values.size() / 2];
        // The largest value sets the precision for all three: rates in the hundreds print whole,
        // ratios near 1 keep three decimals.
        if (values.back() >= 100) {
          snprintf(text, sizeof text, "%.0f (%.0f..%.0f)", median, values.front(), values.back());
        } else {
          snprintf(text, sizeof text, "%.3f (%.3f..%.3f)", median, values.front(), values.back());
        }
        return std::string(text);
      };
      printf("  %-18s %-14s channel %-28s plain %-28s channel/plain %s\n", WORKLOADS[w].name,
             WORKLOADS[w].unit, describe(channel).c_str(), describe(plain).c_str(),
             describe(ratios).c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* roundsText = getenv("BQ_BENCH_ROUNDS");
  // atoi gives 0 for text that is no number, so "abc", "0" and "-3" each lead to one round.
  const int rounds = std::max(1, roundsText != nullptr ? atoi(roundsText) : 5);

  SummaryReporter reporter;
  // Rounds interleave the two peers, each round swapping which of them goes first, so that
  // drift in the machine's load falls on both.
  for (int round = 0; round < rounds; ++round) {
    for (size_t w = 0; w < std::size(WORKLOADS); ++w) {
      for (int slot = 0; slot < 2; ++slot) {
        // In round 0 the channel takes slot 0 and the plain peer slot 1; in round 1 it is the
        // other way about.
        const bool channel = (slot == 0) == (round % 2 == 0);
        const std::string name = std::string(WORKLOADS[w].name) +
                                 (channel ? "/channel" : "/plain") +
                                 "/round:" + std::to_string(round);
        benchmark::internal::Benchmark* benchmark = benchmark::RegisterBenchmark(
            name.c_str(), channel ? WORKLOADS[w].channel : WORKLOADS[w].plain);
        // Rates by the wall clock: both ends of the connection work in their own threads.
        if (WORKLOADS[w].manualTime) {
          benchmark->UseManualTime();
        } else {
          benchmark->UseRealTime();
        }
        // Stored under the name as registered, without the clock suffix that ReportRuns strips.
        reporter.keys[name] = {w, channel, round};
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary(rounds);
  benchmark::Shutdown();
  return 0;
}
