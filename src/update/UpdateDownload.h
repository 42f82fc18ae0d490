// Downloads of the update feed and its release notes over HTTPS.
#ifndef BQCLI_UPDATE_UPDATE_DOWNLOAD_H_
#define BQCLI_UPDATE_UPDATE_DOWNLOAD_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

// How the last download ended.
struct UpdateResult {
  static constexpr int32_t SUCCESS = 1;
  static constexpr int32_t TRANSFER_FAILED = -1;  // lookup, connection, TLS, HTTP or file
  static constexpr int32_t BAD_STATUS = -2;       // the server answered other than 200
  static constexpr int32_t NO_NOTES_LINK = -3;    // the feed names no release notes
  static constexpr size_t MAX_REASON_LENGTH = 2047;

  int32_t code = 0;
  int32_t status = 0;  // the HTTP status for BAD_STATUS, else 0
  std::string reason;  // "success", "Failed to download update file", the reason phrase, ...
};

// Every download ends within about this long: it bounds the connection, each send, and the
// whole answer (each read of it is given only what is left).
constexpr int UPDATE_DOWNLOAD_TIMEOUT_SECONDS = 10;
// A feed or release notes file is small; a larger answer is refused rather than stored.
constexpr int64_t MAX_UPDATE_DOWNLOAD_BYTES = 16 * 1024 * 1024;

// GETs the https url with the update TLS set-up (InitUpdateTls must have run) within limit and,
// on a 200 answer whose body arrives whole, replaces the file at path with it. A body is whole
// when its announced length is reached, or when its last chunk came; it is held in memory
// until then, and only then written to a new temporary sibling that is renamed over path, so
// path is never left half written and an interrupted download leaves no file behind. Any other
// scheme, a failed or late transfer, a status other than 200, a body that is not whole or is
// longer than MAX_UPDATE_DOWNLOAD_BYTES leave path as it was. Redirects are not followed (a 3xx
// is a status other than 200). Sets result either way; true on success.
bool DownloadToFile(const std::string& url, const std::string& path, UpdateResult& result,
                    std::chrono::milliseconds limit =
                        std::chrono::seconds(UPDATE_DOWNLOAD_TIMEOUT_SECONDS));

// Called once at the end of MUDownloadUpdateFiles with the result's code and the result.
using UpdateCallback = std::function<void(int code, const UpdateResult& result)>;

// Downloads the feed to feedPath and then the release notes it names to notesPath (only an
// https link is followed), and reports the outcome through callback on this thread.
void MUDownloadUpdateFiles(const std::string& feedUrl, const std::string& feedPath,
                           const std::string& notesPath, UpdateResult& result,
                           const UpdateCallback& callback);

// The callback of the update check: writes "Completed Update check: CODE" and whether the files
// came, as plain lines to out.
void OnMUpdate(int code, const UpdateResult& result, std::ostream& out);

#endif  // BQCLI_UPDATE_UPDATE_DOWNLOAD_H_
