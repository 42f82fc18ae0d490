// The update check: fetches the feed and release notes, and offers a newer release through the
// GUI module's update notice.
#ifndef BQCLI_UPDATE_UPDATE_CHECKER_H_
#define BQCLI_UPDATE_UPDATE_CHECKER_H_

#include <cstdint>
#include <iostream>
#include <mutex>
#include <ostream>
#include <string>

#include "run/RunContext.h"
#include "update/UpdateDownload.h"
#include "update/UpdateFeed.h"

// The update control modes of BQ_UPDATE_CONTROL. Only the client mode checks at start (and
// tells the GUI module that update checks are on); a check the module asks for runs in any.
enum UpdateControl : int32_t {
  UPDATE_CONTROL_NONE = 0,
  UPDATE_CONTROL_CLIENT = 1,
  UPDATE_CONTROL_REMOTE = 2,
};

// "remote" and "none" name their modes; unset (null) and any other text are the client mode.
int32_t UpdateControlFromText(const char* value);
// The mode of BQ_UPDATE_CONTROL, read at the first call and kept for the process.
int32_t ReadUpdateControlMode();

// "https://" + the build's update host + "/client/updates-linux.xml".
std::string DefaultUpdateFeedUrl();

// The update checker of one run. Checks run on the caller's thread (the main thread at start,
// the GUI module's thread when it asks), one at a time. The run context must outlive it.
class UpdateChecker {
 public:
  // Lines of the download callback go to out.
  explicit UpdateChecker(RunContext& run, std::string feedUrl = DefaultUpdateFeedUrl(),
                         std::ostream& out = std::cout);
  ~UpdateChecker();
  UpdateChecker(const UpdateChecker&) = delete;
  UpdateChecker& operator=(const UpdateChecker&) = delete;

  // Downloads the feed to installDirectory + "rss" and its release notes to installDirectory +
  // "notes", reads the feed (an older one when the download failed) and, when it offers a newer
  // release than this client, calls the GUI's ShowUpdateAvailable. Otherwise, when interactive,
  // ShowInfo tells the person they have the latest version. installDirectory is "." or ends in
  // "/". Waits for a check in progress; does nothing after Shutdown.
  void CheckForUpdate(bool interactive, const std::string& installDirectory);

  // Points later checks at another feed (the build's feed host is the default).
  void SetFeedUrl(const std::string& url);

  // Waits for a check in progress, refuses later ones and releases the TLS set-up of the
  // downloads. Called by the owner before the objects a check uses go away.
  void Shutdown();

  // What the last check read of the feed.
  UpdateInfo Info() const;

 private:
  RunContext& run_;
  std::ostream& out_;
  // Held for a whole check: guards feedUrl_, info_, result_ and closed_.
  mutable std::mutex checkMutex_;
  std::string feedUrl_;
  UpdateInfo info_;
  UpdateResult result_;
  bool closed_ = false;
};

#endif  // BQCLI_UPDATE_UPDATE_CHECKER_H_
