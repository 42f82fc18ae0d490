// Soak: one running session relays a large volume of display data through our display plug-in
// (libbqdisplay.so, with an echo agent behind it) while files move both ways, and the memory
// of the process (the client, the server and the agent) is reported as it goes, to show that
// it stays flat. A benchmark program, not a test.
//   session_soak   BQ_SOAK_DISPLAY_MB=N (default 10000)   BQ_SOAK_FILE_MB=N (default 1000)
// The file volume goes each way in ten transfers (a download and an upload at a time), started
// as the echoed display data passes each tenth of its volume. After each tenth a line gives
// the display data echoed, the file bytes moved each way, the current RSS and the peak RSS.
// Exit status 1 when anything went wrong (a transfer short, the session lost or stalled).
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "BuildConfig.h"
#include "app/Main.h"
#include "app/testing/RecordingGui.h"
#include "media/testing/EchoAgent.h"
#include "net/TcpSocket.h"
#include "net/testing/TempDir.h"
#include "net/testing/TlsTestServer.h"
#include "proto/Frame.h"
#include "session/ChannelThreads.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t MB = 1000 * 1000;
constexpr size_t DISPLAY_BYTES = 16 * 1024;  // per frame
constexpr size_t CHUNK_BYTES = 16 * 1024;    // per download chunk
// The display data in flight: enough to keep every stage busy.
constexpr size_t DISPLAY_WINDOW_BYTES = 256 * 1024;
constexpr int SLICES = 10;
constexpr auto STALL_LIMIT = std::chrono::seconds(120);
constexpr uint64_t MARKER = 77;  // the timestamp whose echo shows the last download in place

std::string Frame(WireMessage message) {
  DeriveMessageType(message);
  size_t size = 0;
  FrameBuffer frame = SerializeFrame(message, &size);
  return std::string(reinterpret_cast<const char*>(frame.get()), size);
}

// The resident set now and at its peak, in MB.
double CurrentRssMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

double PeakRssMb() {
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Whole messages out of a byte stream, fed as it arrives.
class MessageScanner {
 public:
  // Calls handle(message) for each complete message; false on a bad frame.
  template <class Handle>
  bool Feed(const uint8_t* data, size_t n, Handle handle) {
    while (n > 0) {
      if (!prefixDone_) {
        if (!reader_.AddPrefixByte(*data, &prefixDone_)) return false;
        ++data;
        --n;
        if (!prefixDone_) continue;
      }
      const int32_t take = std::min<int32_t>(reader_.Remaining(), static_cast<int32_t>(n));
      if (take > 0) {
        uint8_t* room = reader_.BodySpace(take);
        if (room == nullptr) return false;
        memcpy(room, data, static_cast<size_t>(take));
        reader_.Commit(take);
        data += take;
        n -= static_cast<size_t>(take);
      }
      if (reader_.Remaining() == 0) {
        WireMessagePtr message = reader_.TakeMessage();
        if (!message) return false;
        DeriveMessageType(*message);
        handle(*message);
        reader_.Reset();
        prefixDone_ = false;
      }
    }
    return true;
  }

 private:
  FrameReader reader_;
  bool prefixDone_ = false;
};

// The server's side of the session, on the TLS server's connection thread: it writes display
// frames and download chunks while reading what the client sends, never blocking on either
// direction, so that neither side's buffers can hold up the other.
class SoakServer {
 public:
  SoakServer(size_t displayBytes, size_t sliceBytes, const TempDir& dir)
      : displayTotal_(displayBytes),
        sliceBytes_(sliceBytes),
        dir_(dir),
        displayFrame_(DisplayFrame()) {}

  void Serve(SSL* ssl);
  bool ok() const { return ok_; }
  std::string DownloadPath(int slice) const {
    return dir_.Path("download-" + std::to_string(slice) + ".bin");
  }

 private:
  static std::string DisplayFrame() {
    WireMessage message;
    message.mutable_display()->set_display_data(std::string(DISPLAY_BYTES, 'd'));
    message.mutable_display()->set_stream_id(0);
    return Frame(std::move(message));
  }
  bool NextFrame(std::string* frame);
  void Handle(const WireMessage& message);
  void StartSlice();
  bool CheckDownload(int slice);
  void Report();
  void Fail(const std::string& why) {
    fprintf(stderr, "session_soak: %s\n", why.c_str());
    ok_ = false;
    over_ = true;
  }

  const size_t displayTotal_;
  const size_t sliceBytes_;
  const TempDir& dir_;
  const std::string displayFrame_;
  std::deque<std::string> control_;  // small frames that go first
  size_t displaySent_ = 0;
  size_t displayEchoed_ = 0;
  int reported_ = 0;  // tenths of the display volume reported
  int slice_ = -1;    // the transfers under way
  bool downloading_ = false;
  bool downloadDone_ = true;
  bool uploadDone_ = true;
  size_t downloadSent_ = 0;
  size_t uploadReceived_ = 0;
  size_t downloaded_ = 0;  // bytes of finished downloads and uploads
  size_t uploaded_ = 0;
  std::string chunkFrame_;
  bool displayTurn_ = true;
  bool markerSent_ = false;
  bool over_ = false;
  bool ok_ = true;
};

void SoakServer::StartSlice() {
  ++slice_;
  downloadDone_ = uploadDone_ = false;
  downloading_ = false;
  downloadSent_ = uploadReceived_ = 0;
  // The client holds one file request at a time: the upload's is asked for once the
  // download's dialog has been answered.
  WireMessage destination;
  destination.mutable_file_destination_begin()->set_transfer_id(100 + slice_);
  control_.push_back(Frame(destination));
}

bool SoakServer::CheckDownload(int slice) {
  std::error_code error;
  const auto size = std::filesystem::file_size(DownloadPath(slice), error);
  if (error || size != sliceBytes_) {
    Fail("download " + std::to_string(slice) + " is not in place whole");
    return false;
  }
  std::filesystem::remove(DownloadPath(slice));
  return true;
}

bool SoakServer::NextFrame(std::string* frame) {
  if (!control_.empty()) {
    *frame = std::move(control_.front());
    control_.pop_front();
    return true;
  }
  const bool display =
      displaySent_ < displayTotal_ && displaySent_ - displayEchoed_ < DISPLAY_WINDOW_BYTES;
  const bool download = downloading_ && downloadSent_ < sliceBytes_;
  if (display && (displayTurn_ || !download)) {
    displayTurn_ = false;
    displaySent_ += DISPLAY_BYTES;
    *frame = displayFrame_;
    return true;
  }
  if (download) {
    displayTurn_ = true;
    downloadSent_ += CHUNK_BYTES;
    *frame = chunkFrame_;
    if (downloadSent_ >= sliceBytes_) {
      WireMessage end;
      end.mutable_file_transfer_end()->set_transfer_id(100 + slice_);
      control_.push_back(Frame(end));
      downloading_ = false;
      downloadDone_ = true;
      downloaded_ += sliceBytes_;
    }
    return true;
  }
  return false;
}

void SoakServer::Report() {
  printf("display %6zu MB echoed, files %5zu MB down %5zu MB up: RSS %.1f MB, peak RSS %.1f MB\n",
         displayEchoed_ / MB, downloaded_ / MB, uploaded_ / MB, CurrentRssMb(), PeakRssMb());
  fflush(stdout);
}

void SoakServer::Handle(const WireMessage& message) {
  if (message.has_display()) {
    displayEchoed_ += message.display().display_data().size();
    while (reported_ < SLICES &&
           displayEchoed_ >= displayTotal_ / SLICES * static_cast<size_t>(reported_ + 1)) {
      ++reported_;
      Report();
    }
  } else if (message.has_file_destination_done()) {
    if (!message.file_destination_done().proceed()) return Fail("a download was refused");
    // The end of the download before has been handled: its file is in place.
    if (slice_ > 0 && !CheckDownload(slice_ - 1)) return;
    WireMessage begin;
    begin.mutable_file_transfer_begin()->set_transfer_id(100 + slice_);
    begin.mutable_file_transfer_begin()->set_name(DownloadPath(slice_));
    begin.mutable_file_transfer_begin()->set_compression(bqprotomsg::COMP_NONE);
    begin.mutable_file_transfer_begin()->set_length(sliceBytes_);
    control_.push_back(Frame(begin));
    WireMessage chunk;
    chunk.mutable_file_chunk()->set_transfer_id(100 + slice_);
    chunk.mutable_file_chunk()->set_sequence(0);
    chunk.mutable_file_chunk()->set_data(std::string(CHUNK_BYTES, 'f'));
    chunkFrame_ = Frame(chunk);
    downloading_ = true;
    WireMessage source;
    source.mutable_file_source_begin()->set_transfer_id(200 + slice_);
    control_.push_back(Frame(source));
  } else if (message.has_file_source_done()) {
    if (!message.file_source_done().proceed()) return Fail("an upload was refused");
    WireMessage start;
    start.mutable_start_sending_file()->set_transfer_id(200 + slice_);
    control_.push_back(Frame(start));
  } else if (message.has_file_chunk()) {
    uploadReceived_ += message.file_chunk().data().size();
  } else if (message.has_file_transfer_end()) {
    if (uploadReceived_ != sliceBytes_) return Fail("an upload came short");
    uploadDone_ = true;
    uploaded_ += sliceBytes_;
  } else if (message.has_timestamp() && message.timestamp().timestamp() == MARKER) {
    if (CheckDownload(slice_)) over_ = true;
  }
}

void SoakServer::Serve(SSL* ssl) {
  const int fd = SSL_get_fd(ssl);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  MessageScanner scanner;
  std::vector<uint8_t> buffer(64 * 1024);
  std::string out;
  size_t outAt = 0;
  Clock::time_point lastProgress = Clock::now();
  Report();
  while (!over_) {
    // A new pair of transfers at each tenth of the display volume, once the last pair is done.
    if (downloadDone_ && uploadDone_ && slice_ + 1 < SLICES &&
        displayEchoed_ >= displayTotal_ / SLICES * static_cast<size_t>(slice_ + 1)) {
      StartSlice();
    }
    if (!markerSent_ && slice_ + 1 == SLICES && downloadDone_ && uploadDone_ &&
        displayEchoed_ >= displayTotal_) {
      WireMessage marker;
      marker.mutable_timestamp()->set_request_type(bqprotomsg::Timestamp::REQUEST);
      marker.mutable_timestamp()->set_timestamp(MARKER);
      control_.push_back(Frame(marker));
      markerSent_ = true;
    }
    bool progressed = false;
    bool wantWrite = false;
    if (outAt == out.size() && NextFrame(&out)) outAt = 0;
    if (outAt < out.size()) {
      size_t written = 0;
      if (SSL_write_ex(ssl, out.data() + outAt, out.size() - outAt, &written) == 1) {
        outAt += written;
        progressed = true;
      } else if (SSL_get_error(ssl, 0) == SSL_ERROR_WANT_WRITE) {
        wantWrite = true;
      } else {
        return Fail("the connection broke while writing");
      }
    }
    size_t got = 0;
    if (SSL_read_ex(ssl, buffer.data(), buffer.size(), &got) == 1) {
      if (!scanner.Feed(buffer.data(), got, [this](const WireMessage& m) { Handle(m); })) {
        return Fail("a bad frame from the client");
      }
      progressed = true;
    } else if (SSL_get_error(ssl, 0) != SSL_ERROR_WANT_READ) {
      return Fail("the connection broke while reading");
    }
    if (progressed) {
      lastProgress = Clock::now();
      continue;
    }
    if (Clock::now() - lastProgress > STALL_LIMIT) return Fail("the session stalled");
    pollfd entry = {fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
    poll(&entry, 1, /*timeout ms=*/100);
  }
}

size_t Setting(const char* name, size_t fallback) {
  const char* text = getenv(name);
  return text != nullptr && atol(text) > 0 ? static_cast<size_t>(atol(text)) : fallback;
}

}  // namespace

int main() {
  const size_t displayBytes = Setting("BQ_SOAK_DISPLAY_MB", 10000) * MB;
  // Whole chunks per transfer, so that each side knows the exact size; rounded up, so that
  // the files moved are at least the volume asked for.
  const size_t sliceChunks =
      (Setting("BQ_SOAK_FILE_MB", 1000) * MB / SLICES + CHUNK_BYTES - 1) / CHUNK_BYTES;
  const size_t sliceBytes = sliceChunks * CHUNK_BYTES;
  printf("session_soak: %zu MB of display data, %d transfers of %zu bytes each way\n",
         displayBytes / MB, SLICES, sliceBytes);

  TempDir dir;
  const std::string uploadPath = dir.Path("upload.bin");
  {
    // A sparse file: read as zeros, it takes no room on the disk.
    std::ofstream create(uploadPath, std::ios::binary);
  }
  std::filesystem::resize_file(uploadPath, sliceBytes);

  EchoAgent agent;
  setenv("BQ_DISPLAY_AGENT", ("tcp:127.0.0.1:" + std::to_string(agent.port())).c_str(), 1);
  SoakServer soak(displayBytes, sliceBytes, dir);
  TlsTestServer server;
  server.ServeOne([&soak](SSL* ssl) { soak.Serve(ssl); });

  RecordingGui gui;  // outlives main, which points at it
  Main main;
  main.run.gui = &gui;
  for (int i = 0; i < SLICES; ++i) {
    gui.AnswerSave(soak.DownloadPath(i));
    gui.AnswerOpen(uploadPath);
  }
  main.run.outgoingQueue.Open();
  main.tcpSocket = std::make_unique<TcpSocket>();
  bool started = main.tcpSocket->Connect("127.0.0.1", server.port());
  if (started) {
    main.tcpSocket->SetNoDelay(true);
    main.channel = std::make_unique<SecureChannel>(TestDataDir());
    started = main.channel->Connect(main.tcpSocket.get(), BQ_SERVICE_DOMAIN,
                                    /*useMachineCertificate=*/false, "127.0.0.1") &&
              main.media.LoadPlugin(std::string(BQ_PLUGIN_DIR) + "/libbqdisplay.so",
                                    bqprotomsg::CAP_DISPLAY_RDP, 0) &&
              main.media.getClientItem(0)->Plugin() != nullptr;
  }
  if (!started) {
    fprintf(stderr, "session_soak: the session did not start\n");
    main.tcpSocket->ShutdownBoth();
    server.Join();
    return 1;
  }
  const Clock::time_point start = Clock::now();
  main.channelThreads.StartChannelThreads(*main.channel);
  std::thread waitLoop([&main] { main.WaitLoop(); });
  server.Join();  // the soak is over (or failed) and the server has hung up
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  main.run.RequestStop();
  waitLoop.join();
  main.EndSession();
  printf("session_soak: %s after %.0f s; peak RSS %.1f MB\n", soak.ok() ? "done" : "FAILED",
         seconds, PeakRssMb());
  return soak.ok() ? 0 : 1;
}
