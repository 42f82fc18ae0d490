// The display relay through the running client, against plain TLS in the same run:
//   relay: a loopback TLS server sends Display frames to a client session (channel threads,
//          dispatcher, display relay threads), whose display plug-in (ours, libbqdisplay.so)
//          hands them to an echo agent over loopback TCP; the agent's bytes come back the
//          same way as Display messages to the server.
//   plain: the same TLS server set-up and a plain OpenSSL client with the client's
//          certificate: 16 KiB frames one way (bulk), 100-byte frames echoed (round trip).
// The rounds interleave the two, swapping which goes first.
//   client_display_relay_bench      BQ_BENCH_ROUNDS=N (default 5)
// BQ_BENCH_VOLUME_MB=N instead relays N MB of display data in bulk through one session and
// prints the process's peak RSS after the first 100 MB and at the end (the process holds the
// client, the TLS server and the echo agent).
// BQ_BENCH_DISPLAY_PLUGIN=PATH relays through another display plug-in instead (for example the
// echo test plug-in, which leaves out the agent's TCP hop).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <openssl/ssl.h>

#include "BuildConfig.h"
#include "app/Main.h"
#include "media/PluginLoader.h"
#include "media/testing/EchoAgent.h"
#include "net/SecureChannel.h"
#include "net/TcpSocket.h"
#include "net/testing/TlsTestServer.h"
#include "proto/Frame.h"
#include "session/ChannelThreads.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t BULK_BYTES = 16 * 1024;
constexpr int BULK_FRAMES = 2048;  // 32 MiB per measurement
constexpr size_t SMALL_BYTES = 100;
constexpr int ROUND_TRIPS = 2000;
constexpr int WARM_UP_TRIPS = 100;
// The relay's bytes in flight: enough to keep every stage busy, far below the socket buffers.
constexpr size_t RELAY_WINDOW_BYTES = 256 * 1024;

std::string Frame(size_t dataBytes) {
  WireMessage message;
  message.mutable_display()->set_display_data(std::string(dataBytes, 'd'));
  message.mutable_display()->set_stream_id(0);
  DeriveMessageType(message);
  size_t size = 0;
  FrameBuffer frame = SerializeFrame(message, &size);
  return std::string(reinterpret_cast<const char*>(frame.get()), size);
}

bool WriteFrame(SSL* ssl, const std::string& frame) {
  return SslWriteAll(ssl, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The value below which the fraction q of values lie.
double Percentile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0
                        : values[static_cast<size_t>(q * static_cast<double>(values.size() - 1))];
}

double Median(std::vector<double> values) { return Percentile(std::move(values), 0.5); }

// The process's peak resident set so far, in MB.
double PeakRssMb() {
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The server's reading side: whole messages out of a buffered TLS stream.
class FrameStream {
 public:
  explicit FrameStream(SSL* ssl) : ssl_(ssl), buffer_(64 * 1024) {}
  // The next message, or null when the connection ends or a frame is bad.
  WireMessagePtr Next() {
    FrameReader reader;
    bool complete = false;
    while (!complete) {
      if (!Fill() || !reader.AddPrefixByte(buffer_[begin_++], &complete)) return nullptr;
    }
    while (reader.Remaining() > 0) {
      if (!Fill()) return nullptr;
      const int32_t n = std::min<int32_t>(reader.Remaining(), static_cast<int32_t>(end_ - begin_));
      memcpy(reader.BodySpace(n), buffer_.data() + begin_, static_cast<size_t>(n));
      reader.Commit(n);
      begin_ += static_cast<size_t>(n);
    }
    return reader.TakeMessage();
  }
  // Display bytes of the next messages, up to and including the one that reaches want.
  bool ReadDisplayBytes(size_t want, size_t* got) {
    while (*got < want) {
      WireMessagePtr message = Next();
      if (!message) return false;
      if (message->has_display()) *got += message->display().display_data().size();
    }
    return true;
  }

 private:
  bool Fill() {
    if (begin_ < end_) return true;
    size_t got = 0;
    if (SSL_read_ex(ssl_, buffer_.data(), buffer_.size(), &got) != 1) return false;
    begin_ = 0;
    end_ = got;
    return true;
  }

  SSL* ssl_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Runs jobs on the TLS server's connection thread, one at a time, for the driver.
class ServerJobs {
 public:
  using Job = std::function<void(SSL*, FrameStream&)>;

  // The connection's life: serves jobs until Quit.
  void Serve(SSL* ssl) {
    FrameStream stream(ssl);
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return job_ != nullptr || quit_; });
        if (quit_) return;
        job = job_;
      }
      job(ssl, stream);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = nullptr;
      }
      changed_.notify_all();
    }
  }
  void Run(Job job) {
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = std::move(job);
    changed_.notify_all();
    changed_.wait(lock, [this] { return job_ == nullptr; });
  }
  void Quit() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards job_ and quit_
  std::condition_variable changed_;
  Job job_;
  bool quit_ = false;
};

// A running client session whose display 0 is our plug-in, relaying to an echo agent.
class RelaySession {
 public:
  RelaySession() {
    setenv("BQ_DISPLAY_AGENT", ("tcp:127.0.0.1:" + std::to_string(agent_.port())).c_str(), 1);
    server_.ServeOne([this](SSL* ssl) { jobs_.Serve(ssl); });
    main_.run.outgoingQueue.Open();
    main_.tcpSocket = std::make_unique<TcpSocket>();
    if (!main_.tcpSocket->Connect("127.0.0.1", server_.port())) return;
    main_.tcpSocket->SetNoDelay(true);
    main_.channel = std::make_unique<SecureChannel>(TestDataDir());
    if (!main_.channel->Connect(main_.tcpSocket.get(), BQ_SERVICE_DOMAIN,
                                /*useMachineCertificate=*/false, "127.0.0.1")) {
      return;
    }
    const char* other = getenv("BQ_BENCH_DISPLAY_PLUGIN");
    const std::string plugin =
        other != nullptr ? other : std::string(BQ_PLUGIN_DIR) + "/libbqdisplay.so";
    if (!main_.media.LoadPlugin(plugin, bqprotomsg::CAP_DISPLAY_RDP, 0) ||
        main_.media.getClientItem(0)->Plugin() == nullptr) {
      return;
    }
    main_.channelThreads.StartChannelThreads(*main_.channel);
    ready_ = true;
  }
  ~RelaySession() {
    jobs_.Quit();
    server_.Join();
  }  // then main_ stops the plug-in and joins its threads

  bool ready() const { return ready_; }

  // Display data echoed through the client per second, in MB, over frames frames.
  double Bulk(size_t frames = BULK_FRAMES) {
    const std::string frame = Frame(BULK_BYTES);
    double rate = 0;
    jobs_.Run([&](SSL* ssl, FrameStream& stream) {
      const size_t total = BULK_BYTES * frames;
      size_t sent = 0, received = 0;
      const auto start = Clock::now();
      while (received < total) {
        if (sent < total && sent - received < RELAY_WINDOW_BYTES) {
          if (!WriteFrame(ssl, frame)) return;
          sent += BULK_BYTES;
        } else if (!stream.ReadDisplayBytes(received + 1, &received)) {
          return;
        }
      }
      rate = static_cast<double>(total) / Seconds(Clock::now() - start) / 1e6;
    });
    return rate;
  }

  // Round trips of 100 bytes through the client and the agent, in microseconds.
  std::vector<double> RoundTrips() {
    const std::string frame = Frame(SMALL_BYTES);
    std::vector<double> samples;
    jobs_.Run([&](SSL* ssl, FrameStream& stream) {
      for (int i = 0; i < WARM_UP_TRIPS + ROUND_TRIPS; ++i) {
        size_t got = 0;
        const auto start = Clock::now();
        if (!WriteFrame(ssl, frame) || !stream.ReadDisplayBytes(SMALL_BYTES, &got)) return;
        if (i >= WARM_UP_TRIPS) samples.push_back(Seconds(Clock::now() - start) * 1e6);
      }
    });
    return samples;
  }

 private:
  EchoAgent agent_;
  TlsTestServer server_;
  ServerJobs jobs_;
  Main main_;
  bool ready_ = false;
};

// A plain OpenSSL client set up as the client's channel sets itself up.
class PlainClient {
 public:
  explicit PlainClient(uint16_t port) {
    static SSL_CTX* const context = [] {
      SSL_CTX* created = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_min_proto_version(created, TLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(created, TLS1_2_VERSION);
      SSL_CTX_load_verify_locations(created, TestDataPath(CA_BUNDLE_FILE).c_str(), nullptr);
      SSL_CTX_use_certificate_file(created, TestDataPath(GENERIC_CLIENT_FILE).c_str(),
                                   SSL_FILETYPE_PEM);
      SSL_CTX_set_default_passwd_cb(created, SecureChannel::ctx_password_callback);
      SSL_CTX_use_PrivateKey_file(created, TestDataPath(GENERIC_CLIENT_FILE).c_str(),
                                  SSL_FILETYPE_PEM);
      SSL_CTX_set_verify(created, SSL_VERIFY_PEER, nullptr);
      return created;
    }();
    if (!socket_.Connect("127.0.0.1", port)) return;
    socket_.SetNoDelay(true);
    ssl_ = SSL_new(context);
    SSL_set_fd(ssl_, socket_.Descriptor());
    SSL_set1_host(ssl_, "localhost");
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~PlainClient() {
    socket_.ShutdownBoth();
    SSL_free(ssl_);
  }
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;

  bool connected() const { return connected_; }
  SSL* ssl() { return ssl_; }

 private:
  TcpSocket socket_;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// Plain TLS bulk: the server writes the frames, the client reads them all and answers one
// byte; MB/s of frame data by the server's clock.
double PlainBulk() {
  const std::string frame = Frame(BULK_BYTES);
  double rate = 0;
  TlsTestServer server;
  server.ServeOne([&](SSL* ssl) {
    const auto start = Clock::now();
    for (int i = 0; i < BULK_FRAMES; ++i)
      if (!WriteFrame(ssl, frame)) return;
    uint8_t ack = 0;
    if (!SslReadFully(ssl, &ack, 1)) return;
    rate = static_cast<double>(BULK_BYTES) * BULK_FRAMES / Seconds(Clock::now() - start) / 1e6;
  });
  PlainClient client(server.port());
  if (client.connected()) {
    std::vector<uint8_t> buffer(64 * 1024);
    size_t total = 0, got = 0;
    while (total < frame.size() * BULK_FRAMES &&
           SSL_read_ex(client.ssl(), buffer.data(), buffer.size(), &got) == 1) {
      total += got;
    }
    const uint8_t ack = 1;
    SslWriteAll(client.ssl(), &ack, 1);
  }
  server.Join();
  return rate;
}

// Plain TLS round trips: the server writes a 100-byte frame, the client echoes its bytes.
std::vector<double> PlainRoundTrips() {
  const std::string frame = Frame(SMALL_BYTES);
  std::vector<double> samples;
  TlsTestServer server;
  server.ServeOne([&](SSL* ssl) {
    std::vector<uint8_t> back(frame.size());
    for (int i = 0; i < WARM_UP_TRIPS + ROUND_TRIPS; ++i) {
      const auto start = Clock::now();
      if (!WriteFrame(ssl, frame) || !SslReadFully(ssl, back.data(), back.size())) return;
      if (i >= WARM_UP_TRIPS) samples.push_back(Seconds(Clock::now() - start) * 1e6);
    }
  });
  PlainClient client(server.port());
  if (client.connected()) {
    std::vector<uint8_t> buffer(frame.size());
    while (SslReadFully(client.ssl(), buffer.data(), buffer.size()) &&
           SslWriteAll(client.ssl(), buffer.data(), buffer.size())) {
    }
  }
  server.Join();
  return samples;
}

// "median (min..max)" with the given digits after the point.
std::string Spread(std::vector<double> values, int digits) {
  if (values.empty()) return "n/a";
  std::sort(values.begin(), values.end());
  char text[128];
  snprintf(text, sizeof text, "%.*f (%.*f..%.*f)", digits, values[values.size() / 2], digits,
           values.front(), digits, values.back());
  return text;
}

}  // namespace

int main() {
  const char* roundsText = getenv("BQ_BENCH_ROUNDS");
  const int rounds = std::max(1, roundsText != nullptr ? atoi(roundsText) : 5);
  RelaySession relay;
  if (!relay.ready()) {
    fprintf(stderr, "client_display_relay_bench: the relay session did not start\n");
    return 1;
  }
  if (const char* volumeText = getenv("BQ_BENCH_VOLUME_MB")) {
    const size_t totalFrames = static_cast<size_t>(atol(volumeText)) * 1000000 / BULK_BYTES;
    const size_t firstFrames = std::min<size_t>(totalFrames, 100 * 1000000 / BULK_BYTES);
    const double first = relay.Bulk(firstFrames);
    printf("after %zu MB: %.0f MB/s, peak RSS %.1f MB\n", firstFrames * BULK_BYTES / 1000000, first,
           PeakRssMb());
    const double rest = totalFrames > firstFrames ? relay.Bulk(totalFrames - firstFrames) : first;
    printf("after %zu MB: %.0f MB/s, peak RSS %.1f MB\n", totalFrames * BULK_BYTES / 1000000, rest,
           PeakRssMb());
    return first > 0 && rest > 0 ? 0 : 1;
  }
  std::vector<double> relayBulk, plainBulk, bulkRatio, relayP50, plainP50, latencyRatio;
  std::vector<double> relayP99, plainP99, tailRatio;
  printf(
      "round  relay MB/s  plain MB/s  ratio   relay p50 us  plain p50 us  ratio   "
      "relay p99 us  plain p99 us  ratio\n");
  for (int round = 0; round < rounds; ++round) {
    double rb = 0, pb = 0;
    std::vector<double> rt, pt;
    if (round % 2 == 0) {
      rb = relay.Bulk();
      pb = PlainBulk();
      rt = relay.RoundTrips();
      pt = PlainRoundTrips();
    } else {
      pb = PlainBulk();
      rb = relay.Bulk();
      pt = PlainRoundTrips();
      rt = relay.RoundTrips();
    }
    if (rb <= 0 || pb <= 0 || rt.empty() || pt.empty()) {
      fprintf(stderr, "client_display_relay_bench: round %d failed\n", round);
      return 1;
    }
    const double rp = Median(rt), pp = Median(pt);
    relayBulk.push_back(rb);
    plainBulk.push_back(pb);
    bulkRatio.push_back(rb / pb);
    relayP50.push_back(rp);
    plainP50.push_back(pp);
    latencyRatio.push_back(rp / pp);
    const double rq = Percentile(rt, 0.99), pq = Percentile(pt, 0.99);
    relayP99.push_back(rq);
    plainP99.push_back(pq);
    tailRatio.push_back(rq / pq);
    printf("%5d  %10.0f  %10.0f  %5.3f  %12.1f  %12.1f  %5.2f  %12.1f  %12.1f  %5.2f\n", round, rb,
           pb, rb / pb, rp, pp, rp / pp, rq, pq, rq / pq);
    fflush(stdout);
  }
  printf("\nSummary of %d interleaved rounds: median (min..max)\n", rounds);
  printf("  16 KiB display data, relay through the client: %s MB/s\n",
         Spread(relayBulk, 0).c_str());
  printf("  16 KiB frames, plain TLS bulk:                 %s MB/s\n",
         Spread(plainBulk, 0).c_str());
  printf("  relay / plain bulk:                            %s (goal at least 0.9)\n",
         Spread(bulkRatio, 3).c_str());
  printf("  100-byte round trip p50, relay:                %s us\n", Spread(relayP50, 1).c_str());
  printf("  100-byte round trip p50, plain TLS echo:       %s us\n", Spread(plainP50, 1).c_str());
  printf("  relay / plain p50:                             %s (goal at most 3)\n",
         Spread(latencyRatio, 2).c_str());
  printf("  100-byte round trip p99, relay:                %s us\n", Spread(relayP99, 1).c_str());
  printf("  100-byte round trip p99, plain TLS echo:       %s us\n", Spread(plainP99, 1).c_str());
  printf("  relay / plain p99:                             %s (goal at most 5)\n",
         Spread(tailRatio, 2).c_str());
  return 0;
}
