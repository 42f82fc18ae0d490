#include "update/UpdateDownload.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <istream>

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include "log/Logger.h"
#include "net/DeadPeer.h"
#include "update/UpdateFeed.h"
#include "update/UpdateTls.h"

namespace {

const char FAILED_TEXT[] = "Failed to download update file";
constexpr size_t BLOCK_BYTES = 8192;
constexpr std::streamsize MAX_CHUNK_LINE = 1024;  // a chunk's size line, extensions included

bool Fail(UpdateResult& result, const std::string& url, const std::string& why) {
  LOG_INFO("Update: download of " << url << " failed: " << why);
  result.code = UpdateResult::TRANSFER_FAILED;
  result.status = 0;
  result.reason = FAILED_TEXT;
  return false;
}

// A new file beside path that becomes path on Commit, and is removed otherwise.
class TemporarySibling {
 public:
  explicit TemporarySibling(const std::string& path) : path_(path), name_(path + "_tmpXXXXXX") {
    fd_ = mkstemp(name_.data());
    created_ = fd_ >= 0;
  }
  ~TemporarySibling() {
    if (fd_ >= 0) close(fd_);
    if (created_ && !committed_) unlink(name_.c_str());
  }
  TemporarySibling(const TemporarySibling&) = delete;
  TemporarySibling& operator=(const TemporarySibling&) = delete;

  bool Opened() const { return fd_ >= 0; }
  bool Write(const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  bool Commit() {
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) return false;
    if (rename(name_.c_str(), path_.c_str()) != 0) return false;
    committed_ = true;
    return true;
  }

 private:
  std::string path_;
  std::string name_;
  int fd_ = -1;
  bool created_ = false;
  bool committed_ = false;
};

// The client session with its reads opened to the stream below: the answer is read through
// it, head and body, so that every read of the connection gets only what is left of the whole
// download's time.
class FeedSession : public Poco::Net::HTTPSClientSession {
 public:
  using HTTPSClientSession::HTTPSClientSession;
  // Up to length bytes: those the session holds, else one read of the connection. 0 at the
  // end of the stream, the connection's close without TLS's close notification included.
  int ReadSome(char* buffer, std::streamsize length) { return read(buffer, length); }
};

// The answer's bytes as a stream. Before each read of the connection its receive time-out
// becomes what is left until deadline; once that is gone the stream fails with the reason.
class DeadlineBuffer : public std::streambuf {
 public:
  DeadlineBuffer(FeedSession& session, std::chrono::steady_clock::time_point deadline)
      : session_(session), deadline_(deadline) {}

  bool TimedOut() const { return timedOut_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut_ = true;
      return traits_type::eof();
    }
    const Poco::Timespan wait(left.count());
    int got = 0;
    try {
      // Waits for the socket here, to the microsecond: the library's own wait after a receive
      // time-out would give the same time once more. The time-out still bounds a read that
      // waits for the rest of a record.
      if (session_.socket().available() == 0 &&
          !session_.socket().poll(wait, Poco::Net::Socket::SELECT_READ)) {
        timedOut_ = true;
        return traits_type::eof();
      }
      session_.socket().setReceiveTimeout(wait);
      got = session_.ReadSome(block_, sizeof block_);
    } catch (const Poco::TimeoutException&) {
      timedOut_ = true;
      return traits_type::eof();
    }
    if (got <= 0) return traits_type::eof();
    setg(block_, block_, block_ + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  FeedSession& session_;
  const std::chrono::steady_clock::time_point deadline_;
  bool timedOut_ = false;
  char block_[BLOCK_BYTES];
};

// Appends exactly count bytes of in to body. Empty on success, else why not.
std::string ReadExactly(std::istream& in, int64_t count, std::string* body) {
  char block[BLOCK_BYTES];
  while (count > 0) {
    const std::streamsize want = static_cast<std::streamsize>(
        std::min<int64_t>(count, static_cast<int64_t>(sizeof block)));
    in.read(block, want);
    body->append(block, static_cast<size_t>(in.gcount()));
    count -= in.gcount();
    if (in.gcount() < want) return "the body ended " + std::to_string(count) + " bytes short";
  }
  return std::string();
}

// One line of the chunked framing without its CR LF, in *line; false when the stream ended
// first or the line is longer than a size line may be.
bool ReadFramingLine(std::istream& in, std::string* line) {
  char text[MAX_CHUNK_LINE + 1];
  if (!in.getline(text, sizeof text)) return false;
  *line = text;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

// A body in chunked transfer coding. The library's own reader ends such a body quietly when
// the connection closes, in a chunk or between two, so this one sees the last chunk itself: the
// body is whole only when the chunk of size 0 and the empty line after its trailer came.
std::string ReadChunkedBody(std::istream& in, std::string* body) {
  for (;;) {
    std::string line;
    if (!ReadFramingLine(in, &line)) return "the connection ended before the last chunk";
    const std::string sizeText = line.substr(0, line.find(';'));
    Poco::UInt64 size = 0;
    if (sizeText.empty() || sizeText.size() > 16 ||
        !Poco::NumberParser::tryParseHex64(sizeText, size)) {
      return "a chunk's size line is not one";
    }
    if (size == 0) {
      do {  // the trailer's fields, up to the empty line that ends the body
        if (!ReadFramingLine(in, &line)) return "the connection ended in the last chunk";
      } while (!line.empty());
      return std::string();
    }
    if (size > static_cast<Poco::UInt64>(MAX_UPDATE_DOWNLOAD_BYTES) - body->size()) {
      return "more bytes than a feed may have";
    }
    const std::string cut = ReadExactly(in, static_cast<int64_t>(size), body);
    if (!cut.empty()) return "the connection ended in a chunk";
    if (!ReadFramingLine(in, &line) || !line.empty()) return "a chunk does not end where it said";
  }
}

// Writes body to a temporary sibling of path and moves it into place. Empty on success.
std::string StoreBody(const std::string& body, const std::string& path) {
  TemporarySibling file(path);
  if (!file.Opened()) return "cannot create a file beside " + path + ": " + strerror(errno);
  if (!file.Write(body.data(), body.size())) {
    return "cannot write beside " + path + ": " + strerror(errno);
  }
  if (!file.Commit()) return "cannot replace " + path + ": " + strerror(errno);
  return std::string();
}

}  // namespace

bool DownloadToFile(const std::string& url, const std::string& path, UpdateResult& result,
                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  try {
    const Poco::URI uri(url);
    if (uri.getScheme() != "https" || uri.getHost().empty()) {
      return Fail(result, url, "only https addresses are fetched");
    }
    Poco::Net::Context::Ptr context = UpdateTlsContext();
    if (context.isNull()) return Fail(result, url, "TLS is not set up");
    std::string target = uri.getPathAndQuery();
    if (target.empty()) target = "/";

    FeedSession session(uri.getHost(), uri.getPort(), context);
    const Poco::Timespan setUpLimit(
        std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
    session.setTimeout(setUpLimit);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    // The library keeps the request in its buffer until the answer is asked for its way.
    if (!session.sendRequest(request).flush()) return Fail(result, url, "the request was not sent");
    // Connected now: a path that dies from here on is noticed as on the service's connections.
    const std::string unwatched =
        WatchForDeadPeer(session.socket().impl()->sockfd(), DeadPeerSettingsFromEnvironment());
    if (!unwatched.empty()) LOG_INFO("Update: the connection is not watched: " << unwatched);

    DeadlineBuffer answer(session, deadline);
    std::istream in(&answer);
    Poco::Net::HTTPResponse response;
    try {
      response.read(in);
    } catch (const Poco::Exception& e) {
      return Fail(result, url,
                  answer.TimedOut() ? "took too long" : "no answer: " + e.displayText());
    }
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
      LOG_INFO("Update: " << url << " answered " << static_cast<int>(response.getStatus()));
      result.code = UpdateResult::BAD_STATUS;
      result.status = static_cast<int32_t>(response.getStatus());
      result.reason = response.getReason().substr(0, UpdateResult::MAX_REASON_LENGTH);
      return false;
    }
    std::string body;
    std::string failure;
    const int64_t announced = response.getContentLength64();
    if (response.getChunkedTransferEncoding()) {
      failure = ReadChunkedBody(in, &body);
    } else if (announced < 0) {
      // Only the connection's end would end it, and a cut looks the same.
      failure = "the answer gives no length and is not chunked";
    } else if (announced > MAX_UPDATE_DOWNLOAD_BYTES) {
      failure = "announced " + std::to_string(announced) + " bytes, more than a feed may have";
    } else {
      failure = ReadExactly(in, announced, &body);
      if (!failure.empty()) failure += " of " + std::to_string(announced);
    }
    if (answer.TimedOut()) failure = "took too long";
    if (!failure.empty()) return Fail(result, url, failure);
    failure = StoreBody(body, path);
    if (!failure.empty()) return Fail(result, url, failure);
  } catch (const Poco::Exception& e) {
    return Fail(result, url, e.displayText());
  } catch (const std::exception& e) {
    return Fail(result, url, e.what());
  }
  return true;
}

void MUDownloadUpdateFiles(const std::string& feedUrl, const std::string& feedPath,
                           const std::string& notesPath, UpdateResult& result,
                           const UpdateCallback& callback) {
  if (!DownloadToFile(feedUrl, feedPath, result)) {
    callback(result.code, result);
    return;
  }
  const std::string link = ReadReleaseNotesLink(feedPath);
  if (link.empty()) {
    result.code = UpdateResult::NO_NOTES_LINK;
    result.status = 0;
    result.reason = "Failed to parse RSS feed.";
    callback(result.code, result);
    return;
  }
  if (DownloadToFile(link, notesPath, result)) {
    result.code = UpdateResult::SUCCESS;
    result.status = 0;
    result.reason = "success";
  }
  callback(result.code, result);
}

void OnMUpdate(int code, const UpdateResult&, std::ostream& out) {
  out << "Completed Update check: " << code << "\n"
      << (code < 0 ? "Failure during update check." : "Update files successfully downloaded.")
      << std::endl;
}
