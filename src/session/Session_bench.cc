// A running session's file transfers against plain OpenSSL on the same loopback set-up,
// interleaved round by round, and the CPU an idle session costs.
//   session_bench   BQ_BENCH_ROUNDS=N (default 5)   BQ_BENCH_IDLE_SECONDS=S (default 10)
//                   BQ_BENCH_ONLY=upload|download|idle (default all three)
//                   BQ_BENCH_DOWNLOAD_DIR=DIR (default: a temporary folder under /tmp)
//
// upload:   a 64 MiB file sent by the client in 1024-byte chunks, until the server has the
//           end; plain: the same bytes written as 1 KiB TLS records one at a time (TCP_NODELAY).
// download: a 256 MiB file received on disk in 16 KiB chunks, until it is in place; plain:
//           the same frames read by a plain TLS client (bulk); plain to disk: the same, with
//           each chunk's data written to a file as the client writes it (1 MiB stdio buffer,
//           flushed to the disk and closed at the end).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "BuildConfig.h"
#include "app/Main.h"
#include "app/testing/RecordingGui.h"
#include "net/TcpSocket.h"
#include "net/testing/TempDir.h"
#include "net/testing/TlsTestServer.h"
#include "session/ChannelThreads.h"
#include "session/testing/SessionPeer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t UPLOAD_BYTES = 64u << 20;
constexpr size_t DOWNLOAD_BYTES = 256u << 20;
constexpr size_t DOWNLOAD_CHUNK = 16u << 10;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Counts what arrived, for the side that waits.
class Progress {
 public:
  void Add(size_t n, bool done = false) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bytes_ += n;
      done_ = done_ || done;
    }
    changed_.notify_all();
  }
  void WaitDone() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
  }
  void WaitBytes(size_t total) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return bytes_ >= total || done_; });
  }

 private:
  std::mutex mutex_;  // guards bytes_ and done_
  std::condition_variable changed_;
  size_t bytes_ = 0;
  bool done_ = false;
};

// A plain OpenSSL client with the channel's own TLS set-up.
class PlainClient {
 public:
  bool Connect(uint16_t port) {
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_load_verify_locations(context_, TestDataPath(CA_BUNDLE_FILE).c_str(), nullptr);
    SSL_CTX_use_certificate_file(context_, TestDataPath(GENERIC_CLIENT_FILE).c_str(),
                                 SSL_FILETYPE_PEM);
    SSL_CTX_set_default_passwd_cb(context_, SecureChannel::ctx_password_callback);
    SSL_CTX_use_PrivateKey_file(context_, TestDataPath(GENERIC_CLIENT_FILE).c_str(),
                                SSL_FILETYPE_PEM);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    if (!socket_.Connect("127.0.0.1", port)) return false;
    socket_.SetNoDelay(true);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, socket_.Descriptor());
    return SSL_connect(ssl_) == 1;
  }
  ~PlainClient() {
    socket_.ShutdownBoth();
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  SSL* ssl() { return ssl_; }

 private:
  TcpSocket socket_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Splits a byte stream into frames without copying or parsing their bodies: the server side of
// the upload reads in bulk as the plain server does, and parses only the small frames.
class FrameScanner {
 public:
  // Calls frame(body, length) for each complete frame; false when frame asks to stop.
  template <class Frame>
  bool Feed(const uint8_t* data, size_t n, Frame frame) {
    pending_.append(reinterpret_cast<const char*>(data), n);
    size_t at = 0;
    bool going = true;
    while (going) {
      uint64_t length = 0;
      size_t prefix = 0;
      bool complete = false;
      while (at + prefix < pending_.size() && prefix < 10) {
        const uint8_t byte = static_cast<uint8_t>(pending_[at + prefix]);
        length |= static_cast<uint64_t>(byte & 0x7f) << (7 * prefix);
        ++prefix;
        if ((byte & 0x80) == 0) {
          complete = true;
          break;
        }
      }
      if (!complete || pending_.size() - at - prefix < length) break;
      going = frame(pending_.data() + at + prefix, static_cast<size_t>(length));
      at += prefix + static_cast<size_t>(length);
    }
    pending_.erase(0, at);
    return going;
  }

 private:
  std::string pending_;
};

// Reads frames from ssl until frame returns false; false when the connection ends first.
template <class Frame>
bool ReadFrames(SSL* ssl, FrameScanner& scanner, Frame frame) {
  std::vector<uint8_t> buffer(64 * 1024);
  size_t got = 0;
  while (SSL_read_ex(ssl, buffer.data(), buffer.size(), &got) == 1) {
    if (!scanner.Feed(buffer.data(), got, frame)) return true;
  }
  return false;
}

bool WriteMessage(SSL* ssl, const WireMessage& message) {
  const std::string frame = SessionPeer::Frame(message);
  return SslWriteAll(ssl, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
}

// A session whose wait loop serves the file dialogs on a thread of its own.
class BenchSession {
 public:
  BenchSession() {
    main_.run.gui = &gui_;
    main_.waitLoopPeriod = std::chrono::milliseconds(1000);
    live_ = std::make_unique<LiveSession>(main_);
    waitLoop_ = std::thread([this] { main_.WaitLoop(); });
  }
  ~BenchSession() {
    main_.run.RequestStop();
    waitLoop_.join();
    live_.reset();
  }
  bool ok() const { return live_->connected(); }
  Main& main() { return main_; }
  RecordingGui& gui() { return gui_; }
  SessionPeer& peer() { return live_->peer(); }

 private:
  Main main_;
  RecordingGui gui_;
  std::unique_ptr<LiveSession> live_;
  std::thread waitLoop_;
};

std::string ChunkFrame(uint32_t id, const std::string& data) {
  WireMessage chunk;
  chunk.mutable_file_chunk()->set_transfer_id(id);
  chunk.mutable_file_chunk()->set_sequence(0);
  chunk.mutable_file_chunk()->set_data(data);
  return SessionPeer::Frame(chunk);
}

// The client connects to a server that asks for the upload, starts it, and then reads the
// chunks in bulk until the end arrives.
double SessionUpload(const std::string& path) {
  Main main;
  RecordingGui gui;
  gui.AnswerOpen(path);
  main.run.gui = &gui;
  Progress progress;
  Clock::time_point start;
  TlsTestServer server;
  server.ServeOne([&](SSL* ssl) {
    FrameScanner scanner;
    WireMessage source;
    source.mutable_file_source_begin()->set_transfer_id(1);
    if (!WriteMessage(ssl, source)) return;
    // Log copies and the answer to the dialog come first.
    const auto isDone = [](const char* body, size_t length) {
      WireMessage message;
      return !(length < 512 && message.ParseFromArray(body, static_cast<int>(length)) &&
               message.has_file_source_done());
    };
    if (!ReadFrames(ssl, scanner, isDone)) return;
    start = Clock::now();
    WireMessage startSending;
    startSending.mutable_start_sending_file()->set_transfer_id(1);
    if (!WriteMessage(ssl, startSending)) return;
    ReadFrames(ssl, scanner, [&](const char* body, size_t length) {
      WireMessage message;
      // Chunks are over 1000 bytes; only the small frames can be the end.
      return !(length < 64 && message.ParseFromArray(body, static_cast<int>(length)) &&
               message.has_file_transfer_end());
    });
    progress.Add(0, /*done=*/true);
  });
  main.run.outgoingQueue.Open();
  main.tcpSocket = std::make_unique<TcpSocket>();
  if (!main.tcpSocket->Connect("127.0.0.1", server.port())) return -1;
  main.tcpSocket->SetNoDelay(true);
  main.channel = std::make_unique<SecureChannel>(TestDataDir());
  if (!main.channel->Connect(main.tcpSocket.get(), BQ_SERVICE_DOMAIN, false, "127.0.0.1")) {
    return -1;
  }
  main.channelThreads.StartChannelThreads(*main.channel);
  std::thread waitLoop([&main] { main.WaitLoop(); });
  progress.WaitDone();
  const double seconds = Seconds(start);
  main.run.RequestStop();
  waitLoop.join();
  main.EndSession();
  return UPLOAD_BYTES / seconds / 1e6;
}

double PlainUpload() {
  Progress progress;
  TlsTestServer server;
  server.ServeOne([&](SSL* ssl) {
    std::vector<uint8_t> buffer(64 * 1024);
    size_t got = 0;
    while (SSL_read_ex(ssl, buffer.data(), buffer.size(), &got) == 1) progress.Add(got);
    progress.Add(0, /*done=*/true);
  });
  PlainClient client;
  if (!client.Connect(server.port())) return -1;
  const std::string record(1024, 'u');
  const Clock::time_point start = Clock::now();
  for (size_t sent = 0; sent < UPLOAD_BYTES; sent += record.size()) {
    if (!SslWriteAll(client.ssl(), reinterpret_cast<const uint8_t*>(record.data()),
                     record.size())) {
      return -1;
    }
  }
  progress.WaitBytes(UPLOAD_BYTES);
  return UPLOAD_BYTES / Seconds(start) / 1e6;
}

double SessionDownload(const std::string& path) {
  BenchSession session;
  if (!session.ok()) return -1;
  Progress complete;
  session.peer().SetConsumer([&](const WireMessage& message) {
    if (message.has_file_chunk_received()) {
      if (message.file_chunk_received().byte_count() == DOWNLOAD_BYTES) complete.Add(0, true);
      return true;
    }
    return false;
  });
  session.gui().AnswerSave(path);
  WireMessage destination;
  destination.mutable_file_destination_begin()->set_transfer_id(2);
  session.peer().Send(destination);
  WireMessagePtr done = session.peer().Next();
  if (!done || !done->file_destination_done().proceed()) return -1;

  const std::string chunk = ChunkFrame(2, std::string(DOWNLOAD_CHUNK, 'd'));
  size_t produced = 0;
  bool begun = false;
  const Clock::time_point start = Clock::now();
  std::string beginFrame;
  session.peer().SetProducer([&]() -> const std::string* {
    if (!begun) {
      begun = true;
      WireMessage begin;
      begin.mutable_file_transfer_begin()->set_transfer_id(2);
      begin.mutable_file_transfer_begin()->set_name(path);
      begin.mutable_file_transfer_begin()->set_compression(bqprotomsg::COMP_NONE);
      begin.mutable_file_transfer_begin()->set_length(DOWNLOAD_BYTES);
      beginFrame = SessionPeer::Frame(begin);
      return &beginFrame;
    }
    if (produced >= DOWNLOAD_BYTES) return nullptr;
    produced += DOWNLOAD_CHUNK;
    return &chunk;
  });
  complete.WaitDone();
  // The end puts the file in place; the echo of a request sent after it marks that done.
  WireMessage end;
  end.mutable_file_transfer_end()->set_transfer_id(2);
  session.peer().Send(end);
  WireMessage marker;
  marker.mutable_timestamp()->set_request_type(bqprotomsg::Timestamp::REQUEST);
  marker.mutable_timestamp()->set_timestamp(77);
  session.peer().Send(marker);
  while (WireMessagePtr message = session.peer().Next()) {
    if (message->has_timestamp() && message->timestamp().timestamp() == 77) break;
  }
  const double rate = DOWNLOAD_BYTES / Seconds(start) / 1e6;
  if (std::filesystem::file_size(path) != DOWNLOAD_BYTES) return -1;
  std::filesystem::remove(path);
  return rate;
}

// The plain peers' server: DOWNLOAD_BYTES of data as chunk frames, one after another.
void ServeDownload(TlsTestServer& server, const std::string& chunk) {
  server.ServeOne([&chunk](SSL* ssl) {
    for (size_t sent = 0; sent < DOWNLOAD_BYTES; sent += DOWNLOAD_CHUNK) {
      if (!SslWriteAll(ssl, reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size())) return;
    }
  });
}

double PlainDownload() {
  const std::string chunk = ChunkFrame(2, std::string(DOWNLOAD_CHUNK, 'd'));
  TlsTestServer server;
  ServeDownload(server, chunk);
  PlainClient client;
  if (!client.Connect(server.port())) return -1;
  std::vector<uint8_t> buffer(chunk.size());
  const Clock::time_point start = Clock::now();
  for (size_t got = 0; got < DOWNLOAD_BYTES; got += DOWNLOAD_CHUNK) {
    if (!SslReadFully(client.ssl(), buffer.data(), buffer.size())) return -1;
  }
  return DOWNLOAD_BYTES / Seconds(start) / 1e6;
}

// As PlainDownload, writing each chunk's data to path the way the client stores a download.
double PlainDiskDownload(const std::string& path) {
  const std::string chunk = ChunkFrame(2, std::string(DOWNLOAD_CHUNK, 'd'));
  TlsTestServer server;
  ServeDownload(server, chunk);
  PlainClient client;
  if (!client.Connect(server.port())) return -1;
  std::vector<uint8_t> buffer(chunk.size());
  const size_t dataAt = chunk.size() - DOWNLOAD_CHUNK;  // the data ends the frame
  const Clock::time_point start = Clock::now();
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return -1;
  setvbuf(file, nullptr, _IOFBF, 1024 * 1024);
  bool ok = true;
  for (size_t got = 0; ok && got < DOWNLOAD_BYTES; got += DOWNLOAD_CHUNK) {
    ok = SslReadFully(client.ssl(), buffer.data(), buffer.size()) &&
         fwrite(buffer.data() + dataAt, 1, DOWNLOAD_CHUNK, file) == DOWNLOAD_CHUNK;
  }
  ok = fflush(file) == 0 && fsync(fileno(file)) == 0 && ok;
  ok = fclose(file) == 0 && ok;
  const double rate = DOWNLOAD_BYTES / Seconds(start) / 1e6;
  std::filesystem::remove(path);
  return ok ? rate : -1;
}

double CpuSeconds() {
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// "median (min..max)" of the values that were measured, with digits after the point.
std::string Describe(std::vector<double> values, int digits) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0; }),
               values.end());
  if (values.empty()) return "n/a";
  std::sort(values.begin(), values.end());
  char text[128];
  snprintf(text, sizeof text, "%.*f (%.*f..%.*f)", digits, values[values.size() / 2], digits,
           values.front(), digits, values.back());
  return text;
}

void Report(const char* name, const std::vector<double>& session,
            const std::vector<double>& plain) {
  std::vector<double> ratios;
  for (size_t i = 0; i < session.size(); ++i) {
    if (session[i] > 0 && plain[i] > 0) ratios.push_back(session[i] / plain[i]);
  }
  printf("  %-9s MB/s  session %-24s plain %-24s session/plain %s\n", name,
         Describe(session, 0).c_str(), Describe(plain, 0).c_str(), Describe(ratios, 2).c_str());
}

}  // namespace

int main() {
  const char* roundsText = getenv("BQ_BENCH_ROUNDS");
  const int rounds = std::max(1, roundsText != nullptr ? atoi(roundsText) : 5);
  const char* idleText = getenv("BQ_BENCH_IDLE_SECONDS");
  const int idleSeconds = std::max(1, idleText != nullptr ? atoi(idleText) : 10);

  const char* onlyText = getenv("BQ_BENCH_ONLY");
  const std::string only = onlyText != nullptr ? onlyText : "";
  const bool runUpload = only.empty() || only == "upload";
  const bool runDownload = only.empty() || only == "download";
  const bool runIdle = only.empty() || only == "idle";

  TempDir dir;
  const std::string uploadPath = dir.Path("upload.bin");
  // The downloads' folder: BQ_BENCH_DOWNLOAD_DIR (a tmpfs such as /dev/shm takes the disk out
  // of the figure), else the temporary folder.
  const char* downloadText = getenv("BQ_BENCH_DOWNLOAD_DIR");
  const std::string downloadDir = downloadText != nullptr ? downloadText : dir.path();
  {
    std::ofstream out(uploadPath, std::ios::binary);
    const std::string block(1 << 20, 'u');
    for (size_t i = 0; i < UPLOAD_BYTES / block.size(); ++i) out << block;
  }

  std::vector<double> upload, plainUpload, download, plainDownload, plainDiskDownload;
  // Each round swaps which peer goes first, so that drift in the load falls on both.
  for (int round = 0; round < rounds; ++round) {
    const bool sessionFirst = round % 2 == 0;
    for (int slot = 0; slot < 2; ++slot) {
      if ((slot == 0) == sessionFirst) {
        upload.push_back(runUpload ? SessionUpload(uploadPath) : -1);
        download.push_back(runDownload ? SessionDownload(downloadDir + "/download.bin") : -1);
      } else {
        plainUpload.push_back(runUpload ? PlainUpload() : -1);
        plainDownload.push_back(runDownload ? PlainDownload() : -1);
        plainDiskDownload.push_back(runDownload ? PlainDiskDownload(downloadDir + "/plain.bin")
                                                : -1);
      }
    }
    printf(
        "round %d: upload %.0f / plain %.0f MB/s, download %.0f / plain %.0f / plain to disk "
        "%.0f MB/s\n",
        round, upload.back(), plainUpload.back(), download.back(), plainDownload.back(),
        plainDiskDownload.back());
    fflush(stdout);
  }

  double idlePercent = -1;
  if (runIdle) {
    BenchSession session;
    if (session.ok()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the start-up
      const double cpu = CpuSeconds();
      const Clock::time_point start = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
      idlePercent = 100.0 * (CpuSeconds() - cpu) / Seconds(start);
    }
  }

  printf("\nSummary of %d interleaved rounds: median (min..max)\n", rounds);
  Report("upload", upload, plainUpload);
  Report("download", download, plainDownload);
  Report("download", download, plainDiskDownload);
  printf("  (the second download line: against the plain peer that writes the file too)\n");
  printf("  idle session over %d s: %.3f%% of one core (client threads and the idle peer)\n",
         idleSeconds, idlePercent);
  return 0;
}
