/*
 * Drives a client's session: media goes out when due, files move both ways, and commands are
 * carried out in between. Run owns the loop: DoPeriodicWork sends what is due and says how long to
 * wait, Next waits, and Handle treats the message that came. The transfer maps are used without a
 * lock, on the connection's thread. The command methods, OfferDownload to Close, therefore check
 * what they can, queue the rest through PostWork and return text; "ok" means queued, not
 * delivered. After Detach, commands no longer reach the peer.
 */
#include "server/RunningSession.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "proto/MessageBuilders.h"
#include "server/SafePath.h"

namespace {

constexpr size_t DOWNLOAD_CHUNK_BYTES = 8192;
constexpr char ENDED[] = "error: the session has ended";

// Rounds down and stops at 0, so a time already past means no wait, not the negative value that
// Next takes as no limit.
int MillisecondsUntil(std::chrono::steady_clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      when - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

}  // namespace

RunningSession::RunningSession(Peer& peer, ServiceState& state, int number, std::string user)
    : peer_(peer), state_(state), number_(number), user_(std::move(user)) {}

RunningSession::~RunningSession() = default;

void RunningSession::Note(const std::string& text) { peer_.log().Line(peer_.who() + ": " + text); }

// The lock is held across Post, so Detach cannot return between the check and the use of peer_.
// The commands' work captures this, so the session must live as long as the peer may still run it.
// True does not promise that the work runs, since Peer discards it once dropped.
bool RunningSession::PostWork(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!attached_) return false;
  peer_.Post(std::move(work));
  return true;
}

void RunningSession::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  attached_ = false;
}

void RunningSession::StartMedia() {
  const ServerConfig& config = state_.config();
  const Clock::time_point now = Clock::now();
  if (!config.audio.empty()) {
    audioOn_ = audio_.Open(config.audio);
    if (!audioOn_) Note("audio source " + config.audio + " is not usable");
    nextAudio_ = now;
  }
  for (const auto& [index, source] : config.displays) {
    if (source.rfind("generate:", 0) == 0) {
      // The interval is 1000 / rate in whole milliseconds, at least 1: "generate:30" gives 33,
      // "generate:5000" gives 1. Text that is no number ends up as one frame a second.
      const int rate = std::max(1, std::atoi(source.c_str() + 9));
      generators_.push_back({index, std::max(1, 1000 / rate), 0, now});
    } else if (source.rfind("tcp:", 0) == 0) {
      auto relay = std::make_unique<DisplayTcpRelay>();
      std::string error;
      const int streamIndex = index;
      Peer& peer = peer_;
      // The callback runs on the relay's thread, where Send is not allowed, so it posts each piece
      // to the connection's thread. It holds the peer by reference, so the relay has to be stopped
      // while the peer still exists.
      if (relay->Start(
              source.substr(4),
              [&peer, streamIndex](std::string data) {
                peer.Post([&peer, streamIndex, data = std::move(data)] {
                  WireMessage display;
                  display.mutable_display()->set_display_data(data);
                  display.mutable_display()->set_stream_id(static_cast<uint32_t>(streamIndex));
                  peer.Send(display);
                });
              },
              &error)) {
        relays_[index] = std::move(relay);
      } else {
        Note("display " + std::to_string(index) + ": " + error);
      }
    }
  }
  nextTimestamp_ = now + std::chrono::seconds(state_.config().timestampSeconds);
}

void RunningSession::Run() {
  Note("session of " + user_ + " running; the console names it " + std::to_string(number_));
  WireMessage visible;
  visible.mutable_visibility_notify();
  // Both messages go out before media starts. The early returns leave no relay or upload file
  // behind, since those are opened only from StartMedia and Handle.
  if (!peer_.Reply("running", visible)) return;
  WireMessage ready;
  ready.mutable_app_authenticated();
  if (!peer_.Send(ready)) return;
  StartMedia();
  for (;;) {
    const int waitMs = DoPeriodicWork();
    WireMessagePtr message;
    const Peer::Wait wait = peer_.Next(&message, waitMs);
    if (wait == Peer::Wait::CLOSED) break;
    if (wait == Peer::Wait::MESSAGE) Handle(*message);
  }
  for (auto& entry : relays_) entry.second->Stop();
  // Uploads still in the map did not reach their end, so their partial files are deleted; finished
  // ones have left the map and stay.
  for (auto& entry : uploads_) {
    entry.second.out.close();
    std::remove(entry.second.path.c_str());
  }
}

// Sends what is due and returns the milliseconds until the next item is. The time is read once, so
// the audio loop ends even when sending is slow. After a failed write it returns 0, and Next then
// reports CLOSED.
int RunningSession::DoPeriodicWork() {
  const Clock::time_point now = Clock::now();
  Clock::time_point next = nextTimestamp_;
  if (now >= nextTimestamp_) {
    WireMessagePtr stamp = MakeTimestamp(/*request=*/true);
    peer_.Send(*stamp);
    nextTimestamp_ = now + std::chrono::seconds(state_.config().timestampSeconds);
    next = nextTimestamp_;
  }
  if (audioOn_) {
    // Catch up on lost time in whole pieces, so the client's player never starves.
    while (nextAudio_ <= now) {
      WireMessage audio;
      audio.mutable_audio()->set_audio_data(audio_.NextChunk());
      if (!peer_.Send(audio)) return 0;
      nextAudio_ += std::chrono::milliseconds(AudioSource::CHUNK_MS);
    }
    next = std::min(next, nextAudio_);
  }
  for (Generator& generator : generators_) {
    if (generator.next <= now) {
      WireMessage display;
      display.mutable_display()->set_display_data(
          SyntheticFrame(generator.index, generator.sequence++));
      display.mutable_display()->set_stream_id(static_cast<uint32_t>(generator.index));
      if (!peer_.Send(display)) return 0;
      // Counted from now, unlike audio: frames missed during a delay are skipped, not sent in a
      // burst.
      generator.next = now + std::chrono::milliseconds(generator.intervalMs);
    }
    next = std::min(next, generator.next);
  }
  bool sending = false;
  for (auto it = downloads_.begin(); it != downloads_.end();) {
    // The iterator moves on before the call, which may erase the entry it pointed to. Each started
    // download sends one chunk a pass, so several advance side by side.
    auto current = it++;
    if (current->second.started) {
      sending = true;
      SendDownloadChunk(current->first, current->second);  // may erase current
    }
  }
  return sending ? 0 : MillisecondsUntil(next);
}

void RunningSession::Handle(const WireMessage& message) {
  if (message.has_display()) return HandleDisplay(message.display());
  if (message.has_file_destination_done())
    return HandleDestinationDone(message.file_destination_done());
  if (message.has_file_source_done()) return HandleSourceDone(message.file_source_done());
  if (message.has_file_transfer_begin()) return HandleUploadBegin(message.file_transfer_begin());
  if (message.has_file_chunk()) return HandleUploadChunk(message.file_chunk());
  if (message.has_file_transfer_end()) return HandleUploadEnd(message.file_transfer_end());
  // Acknowledgements, capabilities sent again and the like need no answer; they are logged.
}

// Data for an index with no configured source, or with "echo", goes back to the client. For a
// generated display, or one whose relay has gone, it is dropped.
void RunningSession::HandleDisplay(const bqprotomsg::Display& display) {
  const int index = static_cast<int>(display.stream_id());
  const auto& displays = state_.config().displays;
  const auto source = displays.find(index);
  if (source == displays.end() || source->second == "echo") {
    WireMessage echo;
    *echo.mutable_display() = display;
    peer_.Send(echo);
    return;
  }
  auto relay = relays_.find(index);
  if (relay != relays_.end() && !relay->second->Write(display.display_data())) {
    Note("display " + std::to_string(index) + ": the display server has gone");
    relays_.erase(relay);
  }
}

void RunningSession::SendDownloadChunk(uint32_t id, Download& download) {
  std::string data(DOWNLOAD_CHUNK_BYTES, '\0');
  download.in.read(&data[0], static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(download.in.gcount()));
  // A short read sets the end-of-file state, so the last chunk and the end go out in one call. If
  // the size is a multiple of 8192, the last full read leaves the stream good, and a further call
  // reads nothing and sends just the end.
  if (!data.empty()) {
    WireMessage chunk;
    chunk.mutable_file_chunk()->set_transfer_id(id);
    chunk.mutable_file_chunk()->set_sequence(download.sequence++);
    chunk.mutable_file_chunk()->set_data(data);
    const uint64_t sent = static_cast<uint64_t>(download.in.tellg());
    // True for the chunk that reaches half of the file: with 20000 bytes that is the second, which
    // covers 8192 to 16384. A file shorter than 8192 bytes has none, because its only read hits
    // the end; there tellg fails and sent means nothing, hence the good() test.
    const bool middle =
        download.in.good() && sent >= download.size / 2 && sent - data.size() < download.size / 2;
    // Ends the file early but keeps the connection. The chunk just read is not sent, so the
    // 20000-byte file stops at 8192. Other actions are left to Reply, which looks the step up
    // itself.
    if (middle && peer_.TakeFault("downloadMiddle") == "endShort") {
      WireMessage end;
      end.mutable_file_transfer_end()->set_transfer_id(id);
      peer_.Send(end);
      Note("download " + std::to_string(id) + " ended short: " +
           std::to_string(sent - data.size()) + " of " + std::to_string(download.size) + " bytes");
      downloads_.erase(id);
      --downloadCount_;
      return;
    }
    // A fault there ends the connection with the file half sent.
    if (!(middle ? peer_.Reply("downloadMiddle", chunk) : peer_.Send(chunk))) return;
    if (download.in.good()) return;
  }
  WireMessage end;
  end.mutable_file_transfer_end()->set_transfer_id(id);
  peer_.Send(end);
  Note("download " + std::to_string(id) + " sent: " + std::to_string(download.size) + " bytes");
  downloads_.erase(id);
  --downloadCount_;
}

void RunningSession::HandleDestinationDone(const bqprotomsg::FileDestinationDone& done) {
  auto it = downloads_.find(done.transfer_id());
  if (it == downloads_.end() || it->second.started) return;
  if (!done.proceed()) {
    Note("download " + std::to_string(done.transfer_id()) + " declined by the user");
    downloads_.erase(it);
    --downloadCount_;
    return;
  }
  Download& download = it->second;
  // Opened at the end, so that tellg gives the size; reading then starts from the beginning.
  download.in.open(download.path, std::ios::binary | std::ios::ate);
  if (!download.in) {
    Note("download " + std::to_string(done.transfer_id()) + ": cannot read " + download.path);
    downloads_.erase(it);
    --downloadCount_;
    return;
  }
  download.size = static_cast<uint64_t>(download.in.tellg());
  download.in.seekg(0);
  // The begin names the path the user chose: the client accepts nothing else.
  WireMessage begin;
  auto* b = begin.mutable_file_transfer_begin();
  b->set_transfer_id(done.transfer_id());
  b->set_name(done.name());
  b->set_compression(bqprotomsg::COMP_NONE);
  b->set_length(download.size);
  b->set_transfer_disposition(bqprotomsg::TRANSCAP_SAVE);
  peer_.Send(begin);
  // Lets DoPeriodicWork send chunks, which must not go out before the begin.
  download.started = true;
}

void RunningSession::HandleSourceDone(const bqprotomsg::FileSourceDone& done) {
  auto it = uploads_.find(done.transfer_id());
  if (it == uploads_.end() || it->second.begun) return;
  const std::string base = BaseName(done.name());
  if (!done.proceed() || base.empty()) {
    Note("upload " + std::to_string(done.transfer_id()) + " declined by the user");
    uploads_.erase(it);
    --uploadCount_;
    return;
  }
  // Stored under the transfer id, so that two uploads of one name do not meet.
  it->second.path =
      PathInside(state_.config().uploadsFolder, std::to_string(done.transfer_id()) + "-" + base);
  WireMessage start;
  start.mutable_start_sending_file()->set_transfer_id(done.transfer_id());
  peer_.Send(start);
}

void RunningSession::HandleUploadBegin(const bqprotomsg::FileTransferBegin& begin) {
  auto it = uploads_.find(begin.transfer_id());
  // An empty path means that the user's choice has not been accepted yet, since HandleSourceDone
  // fills it in; a begin that comes too early is refused.
  if (it == uploads_.end() || it->second.path.empty()) {
    Note("upload begin for unknown transfer " + std::to_string(begin.transfer_id()));
    return;
  }
  Upload& upload = it->second;
  upload.announced = begin.length();
  upload.out.open(upload.path, std::ios::binary | std::ios::trunc);
  // Set even if the file did not open: chunks are then still counted, and HandleUploadEnd reports
  // the failure.
  upload.begun = true;
  if (!upload.out)
    Note("upload " + std::to_string(begin.transfer_id()) + ": cannot write " + upload.path);
}

void RunningSession::HandleUploadChunk(const bqprotomsg::FileChunk& chunk) {
  auto it = uploads_.find(chunk.transfer_id());
  if (it == uploads_.end() || !it->second.begun) return;
  Upload& upload = it->second;
  // Counted whether written or not. With 10000 announced and chunks of 8192 and 4096, the count
  // becomes 12288, the second chunk is left out entirely, and the mismatch fails the upload at its
  // end.
  upload.received += chunk.data().size();
  if (upload.received > upload.announced) return;  // checked at the end; nothing past the length
  upload.out.write(chunk.data().data(), static_cast<std::streamsize>(chunk.data().size()));
}

void RunningSession::HandleUploadEnd(const bqprotomsg::FileTransferEnd& end) {
  auto it = uploads_.find(end.transfer_id());
  if (it == uploads_.end() || !it->second.begun) return;
  Upload& upload = it->second;
  // Closed before the test, because close writes out the buffered bytes and may fail only then, on
  // a full disk for example.
  upload.out.close();
  const std::string id = std::to_string(end.transfer_id());
  if (upload.received == upload.announced && !upload.out.fail()) {
    Note("upload " + id + " stored as " + upload.path + ": " + std::to_string(upload.received) +
         " bytes, as announced");
  } else {
    Note("upload " + id + " failed: announced " + std::to_string(upload.announced) +
         " bytes, received " + std::to_string(upload.received) + "; removed");
    std::remove(upload.path.c_str());
  }
  uploads_.erase(it);
  --uploadCount_;
}

std::string RunningSession::Describe() const {
  return std::to_string(number_) + " user " + user_ + ", downloads " +
         std::to_string(downloadCount_.load()) + ", uploads " + std::to_string(uploadCount_.load());
}

std::string RunningSession::OfferDownload(const std::string& name) {
  const std::string folder = state_.config().downloadsFolder;
  const std::string path = PathInside(folder, name);
  // Opened here only to tell the caller about a missing file; HandleDestinationDone opens it again
  // after the user has agreed.
  std::ifstream probe(path, std::ios::binary);
  if (folder.empty() || path.empty() || !probe) {
    return "error: no file " + name + " in the downloads folder";
  }
  // Downloads, print jobs and uploads share one numbering, so an id names one transfer and Cancel
  // can look in both maps.
  const uint32_t id = nextTransferId_++;
  if (!PostWork([this, id, path, name] {
        Download& download = downloads_[id];
        download.path = path;
        ++downloadCount_;
        WireMessage offer;
        offer.mutable_file_destination_begin()->set_transfer_id(id);
        offer.mutable_file_destination_begin()->set_suggested_name(name);
        peer_.Send(offer);
      })) {
    return ENDED;
  }
  return "ok download " + std::to_string(id) + " offered";
}

std::string RunningSession::SendPrintJob(const std::string& name) {
  // A service sends print jobs only to a client that said it takes them.
  if (!clientPrints_) return "error: the client of session " + std::to_string(number_) +
                             " does not take print jobs";
  const std::string folder = state_.config().downloadsFolder;
  const std::string path = PathInside(folder, name);
  std::ifstream probe(path, std::ios::binary);
  if (folder.empty() || path.empty() || !probe) {
    return "error: no file " + name + " in the downloads folder";
  }
  const uint32_t id = nextTransferId_++;
  // Waits for no answer: the begin goes out here, and chunks follow from DoPeriodicWork once Next
  // has returned to Run.
  if (!PostWork([this, id, path, name] {
        Download& download = downloads_[id];
        download.path = path;
        download.in.open(path, std::ios::binary | std::ios::ate);
        download.size = static_cast<uint64_t>(download.in.tellg());
        download.in.seekg(0);
        ++downloadCount_;
        // No dialog comes first: the client receives a print job into a file of its own.
        WireMessage begin;
        auto* b = begin.mutable_file_transfer_begin();
        b->set_transfer_id(id);
        b->set_name(name);
        b->set_compression(bqprotomsg::COMP_NONE);
        b->set_length(download.size);
        b->set_transfer_disposition(bqprotomsg::TRANSCAP_PRINT);
        peer_.Send(begin);
        download.started = true;
      })) {
    return ENDED;
  }
  return "ok print " + std::to_string(id) + " sent";
}

std::string RunningSession::RequestUpload(const std::string& filter) {
  if (state_.config().uploadsFolder.empty()) return "error: no uploads folder is configured";
  const uint32_t id = nextTransferId_++;
  if (!PostWork([this, id, filter] {
        // Creates an entry without a path; HandleSourceDone looks it up when the user has
        // answered.
        uploads_[id];
        ++uploadCount_;
        WireMessage request;
        request.mutable_file_source_begin()->set_transfer_id(id);
        if (!filter.empty()) request.mutable_file_source_begin()->set_type_filter(filter);
        peer_.Send(request);
      })) {
    return ENDED;
  }
  return "ok upload " + std::to_string(id) + " requested";
}

std::string RunningSession::Cancel(uint32_t transferId) {
  if (!PostWork([this, transferId] {
        // The erase already cancels a download; count only looks, as an upload must first have its
        // file closed and removed. A known id that is no upload was therefore a download.
        const bool known = downloads_.erase(transferId) + uploads_.count(transferId) > 0;
        // Found out only on the connection's thread, so an unknown id shows in the log while the
        // caller gets "ok" either way.
        if (!known) return Note("cancel: no transfer " + std::to_string(transferId));
        auto upload = uploads_.find(transferId);
        if (upload != uploads_.end()) {
          upload->second.out.close();
          if (!upload->second.path.empty()) std::remove(upload->second.path.c_str());
          uploads_.erase(upload);
          --uploadCount_;
        } else {
          --downloadCount_;
        }
        WireMessage cancel;
        cancel.mutable_file_transfer_cancel()->set_transfer_id(transferId);
        cancel.mutable_file_transfer_cancel()->set_reason("cancelled by the operator");
        peer_.Send(cancel);
      })) {
    return ENDED;
  }
  return "ok cancel " + std::to_string(transferId) + " sent";
}

// The index is not compared with the configured displays; HandleDisplay echoes what the client
// sends for one that has no source.
std::string RunningSession::OpenDisplay(int index) {
  if (!PostWork([this, index] {
        WireMessage ready;
        ready.mutable_display_ready()->set_display_index(index);
        peer_.Send(ready);
      })) {
    return ENDED;
  }
  return "ok display " + std::to_string(index) + " opened";
}

std::string RunningSession::SendError(int code, const std::string& reason) {
  // Checked before posting, since the posted work can no longer answer the caller.
  if (!bqprotomsg::Error::ErrorCode_IsValid(code))
    return "error: no error code " + std::to_string(code);
  if (!PostWork([this, code, reason] {
        WireMessage error;
        error.mutable_error()->set_code(static_cast<bqprotomsg::Error::ErrorCode>(code));
        if (!reason.empty()) error.mutable_error()->set_reason(reason);
        peer_.Send(error);
      })) {
    return ENDED;
  }
  return "ok error " + std::to_string(code) + " sent";
}

std::string RunningSession::SendAdvisory(int code, const std::string& reason) {
  if (!bqprotomsg::Advisory::AdvisoryCode_IsValid(code)) {
    return "error: no advisory code " + std::to_string(code);
  }
  // Queued like an error, and as there an empty reason leaves the field unset.
  if (!PostWork([this, code, reason] {
        WireMessage advisory;
        advisory.mutable_advisory()->set_code(
            static_cast<bqprotomsg::Advisory::AdvisoryCode>(code));
        if (!reason.empty()) advisory.mutable_advisory()->set_reason(reason);
        peer_.Send(advisory);
      })) {
    return ENDED;
  }
  return "ok advisory " + std::to_string(code) + " sent";
}

// Only sends the message: the connection stays open here, and Run goes on until Next reports
// CLOSED.
std::string RunningSession::Close(int reason, const std::string& text) {
  if (!bqprotomsg::CloseConnection::CloseReason_IsValid(reason)) {
    return "error: no close reason " + std::to_string(reason);
  }
  if (!PostWork([this, reason, text] {
        WireMessage close;
        close.mutable_close_connection()->set_close_reason(
            static_cast<bqprotomsg::CloseConnection::CloseReason>(reason));
        if (!text.empty()) close.mutable_close_connection()->set_reason(text);
        peer_.Send(close);
      })) {
    return ENDED;
  }
  return "ok close sent";
}

std::string RunningSession::Drop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!attached_) return ENDED;
  // Called directly, not posted: the connection's thread may be blocked in a read and would not
  // get to posted work. The lock keeps Detach from completing meanwhile.
  peer_.Drop();
  return "ok dropped";
}
