// The display relay through the running client, against plain TLS in the same run:
//   relay: a loopback TLS server sends Display frames to a client session (channel threads,
//          dispatcher, display relay threads), whose display plug-in (ours, libbqdisplay.so)
//          hands them to an echo agent over loopback TCP; the agent's bytes come back the
//          same way as Display messages to the server.
//   plain: the same TLS server set-up and a plain OpenSSL client with the client's
//          certificate.
// Four figures, each against its like:
//   one-way bulk: 16 KiB frames from the server; the agent takes them without echoing and,
//          once it has them all, answers one byte (back through the plug-in and the client).
//          Plain: the client reads the frames and answers one byte. The way display data flows.
//   echo bulk: 16 KiB frames echoed by the agent, at most RELAY_WINDOW_BYTES in flight.
//          Plain: the client echoes the frames' bytes under the same window.
//   round trip: 100-byte frames echoed one at a time (p50 and p99). Plain: the client echoes.
// One session serves all: before a one-way measurement the driver switches the agent to take
// that volume (EchoAgent::TakeNext); it echoes again after it. The rounds interleave relay and
// plain, swapping which goes first.
//   client_display_relay_bench      BQ_BENCH_ROUNDS=N (default 5)
// BQ_BENCH_VOLUME_MB=N instead relays N MB of display data in echo bulk through one session and
// prints the process's peak RSS after the first 100 MB and at the end (the process holds the
// client, the TLS server and the echo agent).
// BQ_BENCH_ONE_WAY_MB=N instead relays N MB one way through the session alone and prints the
// rate: a run to profile (perf record -g), with no plain peer in it. BQ_BENCH_PLAIN_WRITE=1
// makes the main session's plug-in one with only its plain Write (below) in every run.
// BQ_BENCH_DISPLAY_PLUGIN=PATH relays through another display plug-in instead (for example the
// echo test plug-in, which leaves out the agent's TCP hop); such a plug-in echoes everything,
// so the one-way figures are left out, as are the peers below.
// Beside them, in the same rounds and against the same plain figures: the client through the
// plain Write (our plug-in started as one without WriteDisplayPluginNow, as a plug-in the
// service ships would be, so that every write to it may wait), and two relays nobody here wrote on the same path (server, TLS,
// relay, loopback TCP, agent): stunnel4 in client mode and socat (OPENSSL: to TCP), each left
// out with a line when it is not installed. With them the ceiling of that path, the plain
// relay: a minimal relay written here on OpenSSL, one thread moving up to 64 KiB at a time
// each way; the client (direct write and plain Write) is also given as a ratio to it. Before
// the rounds: the idle session's wake-ups per second and share of a core, with display and
// audio relays running (BQ_BENCH_IDLE_SECONDS=S, default 10). BQ_BENCH_HOLD_BYTES=N sets the
// pending display bytes above which the session stops reading from the server (to measure its
// effect).
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "BuildConfig.h"
#include "app/Main.h"
#include "media/PluginLoader.h"
#include "media/testing/EchoAgent.h"
#include "net/SecureChannel.h"
#include "net/TcpSocket.h"
#include "net/testing/TempDir.h"
#include "net/testing/TlsTestServer.h"
#include "proto/Frame.h"
#include "session/ChannelThreads.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t BULK_BYTES = 16 * 1024;
constexpr int BULK_FRAMES =
    8192;  // 128 MiB per measurement: long enough to ride out a busy machine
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
  // plainWrite: our plug-in is started as one whose library has no WriteDisplayPluginNow, so
  // the relay writes to it only through its Write, which may wait.
  // audioSink: also runs our audio plug-in into that BQ_AUDIO_SINK (for the idle figures).
  explicit RelaySession(bool plainWrite = false, const char* audioSink = nullptr)
      : ourAgent_(getenv("BQ_BENCH_DISPLAY_PLUGIN") == nullptr) {
    setenv("BQ_DISPLAY_AGENT", ("tcp:127.0.0.1:" + std::to_string(agent_.port())).c_str(), 1);
    if (const char* hold = getenv("BQ_BENCH_HOLD_BYTES")) {
      main_.channelThreads.displayBacklogLimit = atoll(hold);
    }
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
    if (plainWrite) {
      if (!plainWritePlugin_.Start(main_.media, plugin)) return;
    } else if (!main_.media.LoadPlugin(plugin, bqprotomsg::CAP_DISPLAY_RDP, 0) ||
               main_.media.getClientItem(0)->Plugin() == nullptr) {
      return;
    }
    if (audioSink != nullptr) {
      setenv("BQ_AUDIO_SINK", audioSink, 1);
      if (!main_.media.LoadPlugin(std::string(BQ_PLUGIN_DIR) + "/libbqaudio.so",
                                  bqprotomsg::CAP_AUDIO, 0)) {
        return;
      }
    }
    main_.channelThreads.StartChannelThreads(*main_.channel);
    ready_ = true;
  }
  ~RelaySession() {
    jobs_.Quit();
    server_.Join();
  }  // then main_ stops the plug-in and joins its threads

  bool ready() const { return ready_; }
  // Whether the plug-in relays to our agent, which can take data without echoing it.
  bool oneWay() const { return ourAgent_; }

  // Display data taken by the agent per second, in MB, over frames frames, by the server's
  // clock from the first write to the agent's one-byte answer.
  double OneWayBulk(size_t frames = BULK_FRAMES) {
    const std::string frame = Frame(BULK_BYTES);
    const size_t total = BULK_BYTES * frames;
    agent_.TakeNext(total);
    double rate = 0;
    jobs_.Run([&](SSL* ssl, FrameStream& stream) {
      const auto start = Clock::now();
      for (size_t i = 0; i < frames; ++i)
        if (!WriteFrame(ssl, frame)) return;
      size_t answer = 0;
      if (!stream.ReadDisplayBytes(1, &answer) || answer != 1) return;
      rate = static_cast<double>(total) / Seconds(Clock::now() - start) / 1e6;
    });
    return rate;
  }

  // Display data echoed through the client per second, in MB, over frames frames.
  double EchoBulk(size_t frames = BULK_FRAMES) {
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
  // Our display plug-in made and started without its library's direct write; given back to
  // the library after main_ has joined the relay threads.
  class PlainWritePlugin {
   public:
    bool Start(MediaRelays& media, const std::string& path) {
      void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) return false;
      auto create = reinterpret_cast<CreateDisplayPluginFn>(dlsym(library, "CreateDisplayPlugin"));
      destroy_ = reinterpret_cast<DestroyDisplayPluginFn>(dlsym(library, "DestroyDisplayPlugin"));
      if (create == nullptr || destroy_ == nullptr || (plugin_ = create()) == nullptr) return false;
      plugin_->SetDisplayIndex(0);
      return media.StartDisplayPlugin(plugin_, 0, /*writeNow=*/nullptr);
    }
    ~PlainWritePlugin() {
      if (plugin_ != nullptr) destroy_(plugin_);
    }

   private:
    DisplayPlugin* plugin_ = nullptr;
    DestroyDisplayPluginFn destroy_ = nullptr;
  };

  const bool ourAgent_;
  EchoAgent agent_;
  TlsTestServer server_;
  ServerJobs jobs_;
  PlainWritePlugin plainWritePlugin_;  // before main_, so destroyed after it
  Main main_;
  bool ready_ = false;
};

// A plain OpenSSL client set up as the client's channel sets itself up (reading ahead).
// bigReads: each socket read takes as many records as have arrived, up to four (for the plain
// relay).
class PlainClient {
 public:
  explicit PlainClient(uint16_t port, bool bigReads = false) {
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
    SSL_set_read_ahead(ssl_, 1);
    if (bigReads) SSL_set_default_read_buffer_len(ssl_, 4 * SSL3_RT_MAX_PACKET_SIZE);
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

// Plain TLS echo bulk: the server writes the frames with at most RELAY_WINDOW_BYTES not yet
// echoed, the client echoes every byte; MB/s of frame data by the server's clock.
double PlainEchoBulk() {
  const std::string frame = Frame(BULK_BYTES);
  double rate = 0;
  TlsTestServer server;
  server.ServeOne([&](SSL* ssl) {
    const size_t total = frame.size() * BULK_FRAMES;
    std::vector<uint8_t> buffer(64 * 1024);
    size_t sent = 0, received = 0, got = 0;
    const auto start = Clock::now();
    while (received < total) {
      if (sent < total && sent - received < RELAY_WINDOW_BYTES) {
        if (!WriteFrame(ssl, frame)) return;
        sent += frame.size();
      } else if (SSL_read_ex(ssl, buffer.data(), buffer.size(), &got) == 1) {
        received += got;
      } else {
        return;
      }
    }
    rate = static_cast<double>(BULK_BYTES) * BULK_FRAMES / Seconds(Clock::now() - start) / 1e6;
  });
  PlainClient client(server.port());
  if (client.connected()) {
    std::vector<uint8_t> buffer(64 * 1024);
    size_t got = 0;
    while (SSL_read_ex(client.ssl(), buffer.data(), buffer.size(), &got) == 1 &&
           SslWriteAll(client.ssl(), buffer.data(), got)) {
    }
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

// ---- Yardsticks on the client's path: a minimal relay of ours and two nobody here wrote ----
// The TLS server's data goes through the relay (a TLS client with the client's certificate) to
// a plain TCP peer on loopback that takes it or echoes it, as our agent does.

// The plain relay is the ceiling of that shape; stunnel4 and socat are programs.
enum RelayKind { PLAIN_RELAY, STUNNEL, SOCAT };

// The short name, and the program's name for the outside ones.
const char* RelayName(RelayKind kind) {
  return kind == PLAIN_RELAY ? "plain relay" : kind == STUNNEL ? "stunnel4" : "socat";
}

// A relay running for one connection: the server's TLS on one side, a plain TCP listener on
// 127.0.0.1:plainPort on the other.
class PathRelay {
 public:
  virtual ~PathRelay() = default;
  virtual bool running() const = 0;
};

// Whether program can be run from the PATH.
bool OnPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = dirs.substr(at, end - at) + "/" + program;
    if (end > at && access(candidate.c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// A loopback port free at the moment of the call.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// The client certificate and its key without the pass phrase, in one PEM file under dir, for
// relays that cannot be given the phrase. Empty when it cannot be written.
std::string WriteClientPem(const std::string& dir) {
  const std::string source = TestDataPath(GENERIC_CLIENT_FILE);
  const std::string target = dir + "/client.pem";
  FILE* in = fopen(source.c_str(), "r");
  if (in == nullptr) return "";
  X509* certificate = PEM_read_X509(in, nullptr, nullptr, nullptr);
  rewind(in);
  EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, SecureChannel::ctx_password_callback, nullptr);
  fclose(in);
  bool ok = false;
  if (certificate != nullptr && key != nullptr) {
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE* out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (out != nullptr) {
      ok = PEM_write_X509(out, certificate) == 1 &&
           PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
      ok = fclose(out) == 0 && ok;
    }
  }
  X509_free(certificate);
  EVP_PKEY_free(key);
  return ok ? target : "";
}

// A relay program (stunnel4 or socat), stopped and reaped by the destructor.
class OutsideRelay : public PathRelay {
 public:
  OutsideRelay(RelayKind kind, const std::string& dir, const std::string& clientPem,
               uint16_t serverPort, uint16_t plainPort) {
    const std::string server = "127.0.0.1:" + std::to_string(serverPort);
    const std::string ca = TestDataPath(CA_BUNDLE_FILE);
    std::vector<std::string> args;
    if (kind == STUNNEL) {
      // Client mode: it listens for the plain side and then connects to the server.
      const std::string config = dir + "/stunnel.conf";
      FILE* out = fopen(config.c_str(), "w");
      if (out == nullptr) return;
      fprintf(out,
              "foreground = yes\npid =\ndebug = 3\nsocket = l:TCP_NODELAY=1\n"
              "socket = r:TCP_NODELAY=1\n[bench]\nclient = yes\naccept = 127.0.0.1:%u\n"
              "connect = %s\ncert = %s\nCAfile = %s\nverifyChain = yes\n"
              "checkHost = localhost\nsslVersionMax = TLSv1.2\n",
              plainPort, server.c_str(), clientPem.c_str(), ca.c_str());
      if (fclose(out) != 0) return;
      args = {"stunnel4", config};
    } else {
      // It connects to the server first, then waits for the plain side.
      args = {"socat",
              "OPENSSL:" + server + ",cert=" + clientPem + ",cafile=" + ca +
                  ",commonname=localhost,nodelay,openssl-max-proto-version=TLS1.2",
              "TCP-LISTEN:" + std::to_string(plainPort) + ",bind=127.0.0.1,reuseaddr,nodelay"};
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~OutsideRelay() override {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  OutsideRelay(const OutsideRelay&) = delete;
  OutsideRelay& operator=(const OutsideRelay&) = delete;

  bool running() const override { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The plain side of an outside relay: connects to its listener (retrying while the program
// starts) and then, on a thread of its own, takes oneWayBytes and answers one byte, or (with
// 0) echoes everything until the connection ends.
class PlainSidePeer {
 public:
  PlainSidePeer(uint16_t port, size_t oneWayBytes) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (fd_ < 0 && Clock::now() < deadline) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        fd_ = fd;
      } else {
        close(fd);
        // The program has not bound its port yet: nothing to wait on but the port itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (fd_ < 0) return;
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    thread_ = std::thread([this, oneWayBytes] { Serve(oneWayBytes); });
  }
  ~PlainSidePeer() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  PlainSidePeer(const PlainSidePeer&) = delete;
  PlainSidePeer& operator=(const PlainSidePeer&) = delete;

  bool connected() const { return fd_ >= 0; }

 private:
  void Serve(size_t oneWayBytes) {
    std::vector<char> buffer(64 * 1024);
    size_t taken = 0;
    for (;;) {
      const ssize_t n = read(fd_, buffer.data(), buffer.size());
      if (n <= 0) return;
      if (oneWayBytes > 0) {
        taken += static_cast<size_t>(n);
        if (taken >= oneWayBytes && write(fd_, "a", 1) != 1) return;
        continue;
      }
      for (ssize_t done = 0; done < n;) {
        const ssize_t m = write(fd_, buffer.data() + done, static_cast<size_t>(n - done));
        if (m <= 0) return;
        done += m;
      }
    }
  }

  int fd_ = -1;
  std::thread thread_;
};

// The ceiling of the relays on this path, in this process: one thread moves the bytes both
// ways, so nothing is handed between threads, and each pass moves up to 64 KiB: the TLS side
// reads up to four records per socket read (read ahead) and is drained without blocking until
// its buffer is empty, so one write carries all that has arrived (about twice the bulk rate of
// one blocking record read per poll). Writes block (the bench's windows are far below the
// socket buffers); either side closing ends the relay.
class MinimalRelay : public PathRelay {
 public:
  MinimalRelay(uint16_t serverPort, uint16_t plainPort) : server_(serverPort, /*bigReads=*/true) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(plainPort);
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0 || !server_.connected()) {
      return;
    }
    const int tls = SSL_get_fd(server_.ssl());
    fcntl(tls, F_SETFL, fcntl(tls, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
  }
  ~MinimalRelay() override {
    if (thread_.joinable()) {
      // Wakes the thread wherever it waits: accepting, polling, reading or writing.
      shutdown(listener_, SHUT_RDWR);
      shutdown(SSL_get_fd(server_.ssl()), SHUT_RDWR);
      const int plain = plain_.load();
      if (plain >= 0) shutdown(plain, SHUT_RDWR);
      thread_.join();
    }
    if (plain_ >= 0) close(plain_);
    if (listener_ >= 0) close(listener_);
  }
  MinimalRelay(const MinimalRelay&) = delete;
  MinimalRelay& operator=(const MinimalRelay&) = delete;

  bool running() const override { return thread_.joinable(); }

 private:
  void Run() {
    const int plain = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (plain < 0) return;
    // A destructor that missed it has shut the TLS side down: the first poll ends the loop.
    plain_.store(plain);
    const int on = 1;
    setsockopt(plain, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL* ssl = server_.ssl();
    std::vector<char> down(64 * 1024), up(64 * 1024);
    bool tlsBuffered = false;  // records left in the TLS buffer when down filled up
    for (;;) {
      pollfd fds[2] = {{SSL_get_fd(ssl), POLLIN, 0}, {plain, POLLIN, 0}};
      if (poll(fds, 2, tlsBuffered ? 0 : -1) < 0 && errno != EINTR) return;
      if (tlsBuffered || fds[0].revents != 0) {
        size_t filled = 0, got = 0;
        bool open = true;
        while (filled < down.size()) {
          if (SSL_read_ex(ssl, down.data() + filled, down.size() - filled, &got) != 1) {
            open = SSL_get_error(ssl, 0) == SSL_ERROR_WANT_READ;
            break;
          }
          filled += got;
          if (SSL_has_pending(ssl) == 0) break;  // spares the read that would find nothing
        }
        tlsBuffered = open && filled == down.size();
        if (!SendAll(plain, down.data(), filled) || !open) return;
      }
      if (fds[1].revents != 0) {
        const ssize_t n = recv(plain, up.data(), up.size(), 0);
        if (n <= 0 || !WriteTls(ssl, up.data(), static_cast<size_t>(n))) return;
      }
    }
  }

  static bool SendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
      const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }

  // All of data to the TLS side, waiting for room while its (non-blocking) socket is full.
  static bool WriteTls(SSL* ssl, const char* data, size_t length) {
    while (length > 0) {
      size_t put = 0;
      if (SSL_write_ex(ssl, data, length, &put) == 1) {
        data += put;
        length -= put;
        continue;
      }
      const int error = SSL_get_error(ssl, 0);
      if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return false;
      pollfd wait = {SSL_get_fd(ssl),
                     static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      if (poll(&wait, 1, -1) < 0 && errno != EINTR) return false;
    }
    return true;
  }

  PlainClient server_;
  int listener_ = -1;
  std::atomic<int> plain_{-1};  // the plain side once accepted; shut down by the destructor
  std::thread thread_;
};

// The relay of kind between the server on serverPort and a plain listener on plainPort.
std::unique_ptr<PathRelay> StartRelay(RelayKind kind, const std::string& dir,
                                      const std::string& clientPem, uint16_t serverPort,
                                      uint16_t plainPort) {
  if (kind == PLAIN_RELAY) return std::make_unique<MinimalRelay>(serverPort, plainPort);
  return std::make_unique<OutsideRelay>(kind, dir, clientPem, serverPort, plainPort);
}

// The three figures through one relay, each over a connection of its own; 0 (or no samples)
// when it could not relay.
struct RelayFigures {
  double oneWay = 0, echo = 0;
  std::vector<double> trips;
};

// Runs job on the server's side of a connection relayed by kind to a plain peer (taking
// oneWayBytes, or echoing with 0).
bool ThroughRelay(RelayKind kind, const std::string& dir, const std::string& clientPem,
                  size_t oneWayBytes, const std::function<void(SSL*)>& job) {
  TlsTestServer server;
  bool served = false;
  server.ServeOne([&](SSL* ssl) {
    served = true;
    job(ssl);
  });
  const uint16_t plainPort = FreePort();
  bool relayed = false;
  {
    const std::unique_ptr<PathRelay> relay =
        StartRelay(kind, dir, clientPem, server.port(), plainPort);
    if (relay->running()) {
      PlainSidePeer peer(plainPort, oneWayBytes);
      relayed = peer.connected();
      if (relayed) server.Join();
    }
  }
  // A relay that never connected leaves the server waiting for a connection: give it one that
  // fails its handshake.
  if (!relayed) {
    TcpSocket poke;
    poke.Connect("127.0.0.1", server.port());
    poke.ShutdownBoth();
    server.Join();
  }
  return served && relayed;
}

RelayFigures MeasureRelay(RelayKind kind, const std::string& dir, const std::string& clientPem) {
  RelayFigures figures;
  const std::string bulk = Frame(BULK_BYTES);
  const size_t total = bulk.size() * BULK_FRAMES;
  ThroughRelay(kind, dir, clientPem, total, [&](SSL* ssl) {
    const auto start = Clock::now();
    for (int i = 0; i < BULK_FRAMES; ++i)
      if (!WriteFrame(ssl, bulk)) return;
    uint8_t answer = 0;
    if (!SslReadFully(ssl, &answer, 1)) return;
    figures.oneWay = static_cast<double>(total) / Seconds(Clock::now() - start) / 1e6;
  });
  ThroughRelay(kind, dir, clientPem, 0, [&](SSL* ssl) {
    std::vector<uint8_t> buffer(64 * 1024);
    size_t sent = 0, received = 0, got = 0;
    const auto start = Clock::now();
    while (received < total) {
      if (sent < total && sent - received < RELAY_WINDOW_BYTES) {
        if (!WriteFrame(ssl, bulk)) return;
        sent += bulk.size();
      } else if (SSL_read_ex(ssl, buffer.data(), buffer.size(), &got) == 1) {
        received += got;
      } else {
        return;
      }
    }
    figures.echo = static_cast<double>(total) / Seconds(Clock::now() - start) / 1e6;
  });
  const std::string small = Frame(SMALL_BYTES);
  ThroughRelay(kind, dir, clientPem, 0, [&](SSL* ssl) {
    std::vector<uint8_t> back(small.size());
    for (int i = 0; i < WARM_UP_TRIPS + ROUND_TRIPS; ++i) {
      const auto start = Clock::now();
      if (!WriteFrame(ssl, small) || !SslReadFully(ssl, back.data(), back.size())) return;
      if (i >= WARM_UP_TRIPS) figures.trips.push_back(Seconds(Clock::now() - start) * 1e6);
    }
  });
  return figures;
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

// One figure's values over the rounds: relay, plain and their ratio.
struct Figures {
  std::vector<double> relay, plain, ratio;
  void Add(double relayValue, double plainValue) {
    relay.push_back(relayValue);
    plain.push_back(plainValue);
    ratio.push_back(relayValue / plainValue);
  }
  // The summary's three lines: relay and plain in unit, then their ratio and its goal.
  void Print(const char* relayLabel, const char* plainLabel, const char* ratioLabel,
             const char* unit, int digits, const char* goal) const {
    printf("  %-48s %s %s\n", relayLabel, Spread(relay, digits).c_str(), unit);
    printf("  %-48s %s %s\n", plainLabel, Spread(plain, digits).c_str(), unit);
    printf("  %-48s %s%s\n", ratioLabel, Spread(ratio, 3).c_str(), goal);
  }
};

// One more peer's four figures over the rounds, each against the plain figure of its round.
struct PeerFigures {
  Figures oneWay, echo, p50, p99;
  void Add(double oneWayRate, double echoRate, const std::vector<double>& trips, double plainOneWay,
           double plainEcho, const std::vector<double>& plainTrips) {
    if (oneWayRate > 0) oneWay.Add(oneWayRate, plainOneWay);
    if (echoRate > 0) echo.Add(echoRate, plainEcho);
    if (!trips.empty()) {
      p50.Add(Median(trips), Median(plainTrips));
      p99.Add(Percentile(trips, 0.99), Percentile(plainTrips, 0.99));
    }
  }
  void Print(const std::string& name) const {
    printf("  %s / plain TLS: one-way %s, echo %s, p50 %s, p99 %s\n", name.c_str(),
           Spread(oneWay.ratio, 3).c_str(), Spread(echo.ratio, 3).c_str(),
           Spread(p50.ratio, 2).c_str(), Spread(p99.ratio, 2).c_str());
  }
};

// a's figure over b's, round by round (b's inverse for the round trips, so that above 1 is
// always a ahead).
std::string Ahead(const std::vector<double>& a, const std::vector<double>& b, bool lowerIsBetter) {
  std::vector<double> ratios;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    ratios.push_back(lowerIsBetter ? b[i] / a[i] : a[i] / b[i]);
  }
  return Spread(ratios, 2);
}

// The thread wake-ups (voluntary context switches) of every thread of this process so far.
long long ProcessWakeUps() {
  long long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += atoll(line.c_str() + 24);
    }
  }
  return total;
}

double CpuSeconds() {
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// An idle session (display and audio relays running, nothing sent) over seconds: its wake-ups
// per second and its share of one core. The process's other threads (the TLS server's, the
// agent's) block without timeouts; this thread's own sleep counts one wake-up.
void PrintIdle(int seconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the start's traffic
  const long long wakeUps = ProcessWakeUps();
  const double cpu = CpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double elapsed = Seconds(Clock::now() - start);
  printf("idle session over %d s: %.2f wake-ups/s (goal at most 2), %.4f%% of one core (goal "
         "under 0.02%%); the wait loop, not run here, adds its one a second\n",
         seconds, static_cast<double>(ProcessWakeUps() - wakeUps) / elapsed,
         100.0 * (CpuSeconds() - cpu) / elapsed);
  fflush(stdout);
}

// The peers beside the client through our direct write: the client through the plain Write
// (its plug-in without WriteDisplayPluginNow), the plain relay, stunnel and socat.
class OtherPeers {
 public:
  OtherPeers() {
    if (getenv("BQ_BENCH_DISPLAY_PLUGIN") != nullptr) {
      printf("plain-Write client and other relays left out: the display plug-in is not ours\n");
      return;
    }
    plainWrite_ = std::make_unique<RelaySession>(/*plainWrite=*/true);
    if (!plainWrite_->ready()) {
      printf("plain-Write client left out: its session did not start\n");
      plainWrite_.reset();
    }
    relays_.push_back(PLAIN_RELAY);
    clientPem_ = WriteClientPem(dir_.path());
    for (RelayKind kind : {STUNNEL, SOCAT}) {
      if (!OnPath(RelayName(kind))) {
        printf("%s left out: the program is not installed (scripts/deps.sh --test adds it)\n",
               RelayName(kind));
      } else if (clientPem_.empty()) {
        printf("%s left out: the client certificate could not be written for it\n",
               RelayName(kind));
      } else {
        relays_.push_back(kind);
      }
    }
  }

  // One round of every peer, beside the plain figures of the same round.
  void Round(double plainOneWay, double plainEcho, const std::vector<double>& plainTrips) {
    if (plainWrite_) {
      const double oneWay = plainWrite_->OneWayBulk();
      const double echo = plainWrite_->EchoBulk();
      plainWriteFigures_.Add(oneWay, echo, plainWrite_->RoundTrips(), plainOneWay, plainEcho, plainTrips);
    }
    relayFigures_.resize(relays_.size());
    for (size_t i = 0; i < relays_.size(); ++i) {
      const RelayFigures figures = MeasureRelay(relays_[i], dir_.path(), clientPem_);
      if (figures.oneWay <= 0 || figures.echo <= 0 || figures.trips.empty()) {
        printf("  %s: this round failed\n", RelayName(relays_[i]));
      }
      relayFigures_[i].Add(figures.oneWay, figures.echo, figures.trips, plainOneWay, plainEcho,
                           plainTrips);
    }
  }

  // Each peer against plain TLS, and the client (direct write, plain Write) against each relay,
  // the plain relay (the ceiling) first.
  void Print(const Figures& oneWay, const Figures& echo, const Figures& p50) const {
    if (plainWrite_) plainWriteFigures_.Print("client, plain Write (no WriteDisplayPluginNow)");
    for (size_t i = 0; i < relays_.size(); ++i) {
      relayFigures_[i].Print(relays_[i] == PLAIN_RELAY ? "plain relay (minimal, same path)"
                                                       : RelayName(relays_[i]));
    }
    for (size_t i = 0; i < relays_.size(); ++i) {
      const PeerFigures& other = relayFigures_[i];
      const char* name = RelayName(relays_[i]);
      printf("  client (direct write) / %s: one-way %s, echo %s, p50 %s (above 1: ahead)\n",
             name, Ahead(oneWay.relay, other.oneWay.relay, false).c_str(),
             Ahead(echo.relay, other.echo.relay, false).c_str(),
             Ahead(p50.relay, other.p50.relay, true).c_str());
      if (plainWrite_) {
        printf("  client (plain Write) / %s: one-way %s, echo %s, p50 %s (above 1: ahead)\n",
               name, Ahead(plainWriteFigures_.oneWay.relay, other.oneWay.relay, false).c_str(),
               Ahead(plainWriteFigures_.echo.relay, other.echo.relay, false).c_str(),
               Ahead(plainWriteFigures_.p50.relay, other.p50.relay, true).c_str());
      }
    }
  }

 private:
  TempDir dir_;
  std::string clientPem_;
  std::unique_ptr<RelaySession> plainWrite_;
  PeerFigures plainWriteFigures_;
  std::vector<RelayKind> relays_;  // the plain relay, then the outside ones installed
  std::vector<PeerFigures> relayFigures_;
};

}  // namespace

int main() {
  const char* roundsText = getenv("BQ_BENCH_ROUNDS");
  const int rounds = std::max(1, roundsText != nullptr ? atoi(roundsText) : 5);
  RelaySession relay(/*plainWrite=*/getenv("BQ_BENCH_PLAIN_WRITE") != nullptr, "file:/dev/null");
  if (!relay.ready()) {
    fprintf(stderr, "client_display_relay_bench: the relay session did not start\n");
    return 1;
  }
  if (const char* oneWayText = getenv("BQ_BENCH_ONE_WAY_MB")) {
    if (!relay.oneWay()) {
      fprintf(stderr, "client_display_relay_bench: one way needs our display plug-in\n");
      return 1;
    }
    const size_t frames = static_cast<size_t>(atol(oneWayText)) * 1000000 / BULK_BYTES;
    const double rate = relay.OneWayBulk(std::max<size_t>(1, frames));
    printf("%zu MB one way: %.0f MB/s\n", frames * BULK_BYTES / 1000000, rate);
    return rate > 0 ? 0 : 1;
  }
  if (const char* volumeText = getenv("BQ_BENCH_VOLUME_MB")) {
    const size_t totalFrames = static_cast<size_t>(atol(volumeText)) * 1000000 / BULK_BYTES;
    const size_t firstFrames = std::min<size_t>(totalFrames, 100 * 1000000 / BULK_BYTES);
    const double first = relay.EchoBulk(firstFrames);
    printf("after %zu MB: %.0f MB/s, peak RSS %.1f MB\n", firstFrames * BULK_BYTES / 1000000, first,
           PeakRssMb());
    const double rest =
        totalFrames > firstFrames ? relay.EchoBulk(totalFrames - firstFrames) : first;
    printf("after %zu MB: %.0f MB/s, peak RSS %.1f MB\n", totalFrames * BULK_BYTES / 1000000, rest,
           PeakRssMb());
    return first > 0 && rest > 0 ? 0 : 1;
  }
  const char* idleText = getenv("BQ_BENCH_IDLE_SECONDS");
  PrintIdle(std::max(1, idleText != nullptr ? atoi(idleText) : 10));
  OtherPeers others;
  Figures oneWay, echo, p50, p99;
  printf(
      "round  one-way: relay  plain  ratio   echo: relay  plain  ratio   "
      "p50 us: relay  plain  ratio   p99 us: relay  plain  ratio\n");
  for (int round = 0; round < rounds; ++round) {
    // Relay first in even rounds, plain first in odd ones.
    const bool relayFirst = round % 2 == 0;
    auto pair = [relayFirst](auto relayRun, auto plainRun, auto* relayOut, auto* plainOut) {
      if (relayFirst) {
        *relayOut = relayRun();
        *plainOut = plainRun();
      } else {
        *plainOut = plainRun();
        *relayOut = relayRun();
      }
    };
    double ro = 0, po = 0, re = 0, pe = 0;
    std::vector<double> rt, pt;
    if (relay.oneWay()) pair([&] { return relay.OneWayBulk(); }, PlainBulk, &ro, &po);
    pair([&] { return relay.EchoBulk(); }, PlainEchoBulk, &re, &pe);
    pair([&] { return relay.RoundTrips(); }, PlainRoundTrips, &rt, &pt);
    if ((relay.oneWay() && (ro <= 0 || po <= 0)) || re <= 0 || pe <= 0 || rt.empty() ||
        pt.empty()) {
      fprintf(stderr, "client_display_relay_bench: round %d failed\n", round);
      return 1;
    }
    others.Round(po, pe, pt);
    if (relay.oneWay()) oneWay.Add(ro, po);
    echo.Add(re, pe);
    p50.Add(Median(rt), Median(pt));
    p99.Add(Percentile(rt, 0.99), Percentile(pt, 0.99));
    printf(
        "%5d  %14.0f %6.0f  %5.3f  %11.0f %6.0f  %5.3f  %13.1f %6.1f  %5.2f  %13.1f %6.1f  %5.2f\n",
        round, ro, po, relay.oneWay() ? ro / po : 0.0, re, pe, re / pe, p50.relay.back(),
        p50.plain.back(), p50.ratio.back(), p99.relay.back(), p99.plain.back(), p99.ratio.back());
    fflush(stdout);
  }
  printf("\nSummary of %d interleaved rounds: median (min..max)\n", rounds);
  if (relay.oneWay()) {
    oneWay.Print("16 KiB display data one way, relay to the agent",
                 "16 KiB frames one way, plain TLS", "relay / plain one-way bulk", "MB/s", 0,
                 " (goal at least 0.9)");
  } else {
    printf("  one-way bulk left out: the display plug-in is not ours\n");
  }
  echo.Print("16 KiB display data echoed through the relay", "16 KiB frames echoed, plain TLS",
             "relay / plain echo bulk", "MB/s", 0, "");
  p50.Print("100-byte round trip p50, relay", "100-byte round trip p50, plain TLS echo",
            "relay / plain p50", "us", 1, " (goal at most 3)");
  p99.Print("100-byte round trip p99, relay", "100-byte round trip p99, plain TLS echo",
            "relay / plain p99", "us", 1, " (goal at most 5)");
  others.Print(oneWay, echo, p50);
  return 0;
}
