#include "update/UpdateDownload.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <istream>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include "log/Logger.h"
#include "update/UpdateFeed.h"
#include "update/UpdateTls.h"

namespace {

const char FAILED_TEXT[] = "Failed to download update file";
constexpr size_t BLOCK_BYTES = 8192;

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

// Copies the body into a temporary sibling of path and moves it into place once it has all
// come. An empty text on success, else why not.
std::string StoreBody(std::istream& body, int64_t announced, const std::string& path,
                      std::chrono::steady_clock::time_point deadline) {
  if (announced > MAX_UPDATE_DOWNLOAD_BYTES)
    return "announced " + std::to_string(announced) + " bytes, more than a feed may have";
  TemporarySibling file(path);
  if (!file.Opened()) return "cannot create a file beside " + path + ": " + strerror(errno);
  int64_t received = 0;
  char block[BLOCK_BYTES];
  while (body.read(block, sizeof block) || body.gcount() > 0) {
    received += body.gcount();
    if (received > MAX_UPDATE_DOWNLOAD_BYTES) return "more bytes than a feed may have";
    if (!file.Write(block, static_cast<size_t>(body.gcount()))) {
      return "cannot write beside " + path + ": " + strerror(errno);
    }
    if (std::chrono::steady_clock::now() > deadline) return "took too long";
  }
  // The stream turns a failed read into its bad state, and the library ends a fixed-length
  // body quietly when the connection closes early: either way the body is not whole.
  if (body.bad()) return "the transfer broke off";
  if (announced >= 0 && received != announced) {
    return "the body ended after " + std::to_string(received) + " of " + std::to_string(announced) +
           " bytes";
  }
  if (!file.Commit()) return "cannot replace " + path + ": " + strerror(errno);
  return std::string();
}

}  // namespace

bool DownloadToFile(const std::string& url, const std::string& path, UpdateResult& result) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(UPDATE_DOWNLOAD_TIMEOUT_SECONDS);
  try {
    const Poco::URI uri(url);
    if (uri.getScheme() != "https" || uri.getHost().empty()) {
      return Fail(result, url, "only https addresses are fetched");
    }
    Poco::Net::Context::Ptr context = UpdateTlsContext();
    if (context.isNull()) return Fail(result, url, "TLS is not set up");
    std::string target = uri.getPathAndQuery();
    if (target.empty()) target = "/";

    Poco::Net::HTTPSClientSession session(uri.getHost(), uri.getPort(), context);
    session.setTimeout(Poco::Timespan(UPDATE_DOWNLOAD_TIMEOUT_SECONDS, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = session.receiveResponse(response);
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
      LOG_INFO("Update: " << url << " answered " << static_cast<int>(response.getStatus()));
      result.code = UpdateResult::BAD_STATUS;
      result.status = static_cast<int32_t>(response.getStatus());
      result.reason = response.getReason().substr(0, UpdateResult::MAX_REASON_LENGTH);
      return false;
    }
    const std::string failure = StoreBody(body, response.getContentLength64(), path, deadline);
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
