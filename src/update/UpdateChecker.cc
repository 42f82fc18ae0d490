/*
 * Carries one update check from download to decision while holding a single mutex. The feed and
 * its notes are fetched into the install directory, the feed is parsed, and its version is
 * compared with the build's own; the GUI then shows an offer, a "latest version" notice or
 * nothing. Because the lock spans the download and the GUI call, Info, SetFeedUrl and Shutdown
 * block until a running check ends. The free functions supply the control mode and the default
 * feed address.
 */
#include "update/UpdateChecker.h"

#include <cstdlib>
#include <cstring>

#include "BuildConfig.h"
#include "update/UpdateTls.h"

namespace {

const char APP_NAME[] = "Brisolt Client.eng";

}  // namespace

// The match is exact, so "Remote" or "none " gives the client mode. Null is tested before each
// strcmp, which must not be given one.
int32_t UpdateControlFromText(const char* value) {
  if (value != nullptr && strcmp(value, "remote") == 0) return UPDATE_CONTROL_REMOTE;
  if (value != nullptr && strcmp(value, "none") == 0) return UPDATE_CONTROL_NONE;
  return UPDATE_CONTROL_CLIENT;
}

int32_t ReadUpdateControlMode() {
  static const int32_t mode = UpdateControlFromText(getenv("BQ_UPDATE_CONTROL"));
  return mode;
}

std::string DefaultUpdateFeedUrl() {
  return std::string("https://") + BQ_UPDATE_HOST + "/client/updates-linux.xml";
}

UpdateChecker::UpdateChecker(RunContext& run, std::string feedUrl, std::ostream& out)
    : run_(run), out_(out), feedUrl_(std::move(feedUrl)) {}

UpdateChecker::~UpdateChecker() { Shutdown(); }

void UpdateChecker::Shutdown() {
  std::lock_guard<std::mutex> lock(checkMutex_);
  // The destructor calls this again after an explicit Shutdown; the early return keeps the TLS
  // set-up from being released twice.
  if (closed_) return;
  closed_ = true;
  ShutdownUpdateTls();
}

void UpdateChecker::SetFeedUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(checkMutex_);
  feedUrl_ = url;
}

UpdateInfo UpdateChecker::Info() const {
  std::lock_guard<std::mutex> lock(checkMutex_);
  return info_;
}

void UpdateChecker::CheckForUpdate(bool interactive, const std::string& installDirectory) {
  std::lock_guard<std::mutex> lock(checkMutex_);
  if (closed_) return;
  RUN_LOG_DEBUG(run_, "Checking for update");
  // Comes after the closed_ test under the same lock, so TLS is not set up again once Shutdown has
  // released it.
  InitUpdateTls();
  // Joined without a separator: "/opt/x/" gives "/opt/x/rss", while "." gives ".rss".
  const std::string feedPath = installDirectory + "rss";
  const std::string notesPath = installDirectory + "notes";
  RUN_LOG_DEBUG(run_,
                "ATTENTION: Sorry for the delay - MUDownloadUpdateFiles needs to run on "
                "it's own thread.");
  // The callback runs on this thread before the call returns. Its code is not tested here, because
  // a feed file from an earlier check may still be readable.
  MUDownloadUpdateFiles(
      feedUrl_, feedPath, notesPath, result_,
      [this](int code, const UpdateResult& result) { OnMUpdate(code, result, out_); });
  RUN_LOG_DEBUG(run_, "Rss PATH = " << feedPath);

  UpdateVersion own;
  bool ownParsed = false;
  const bool feedRead = ParseUpdateFeed(info_, feedPath) && info_.valid;
  if (!feedRead) {
    RUN_LOG_INFO(run_, "RSS file does NOT exist or it failed to load.");
  } else {
    ownParsed = ParseVersionString(CLIENT_VERSION_STRING, own);
    if (!ownParsed) {
      RUN_LOG_ERROR(run_, "Failed to parse current version string: " << CLIENT_VERSION_STRING);
    }
  }
  const std::string offeredText = info_.valid ? info_.versionText : "N/A";
  RUN_LOG_INFO(run_, "Update check: Client side = " << CLIENT_VERSION_STRING
                                                    << ", Server side = " << offeredText);
  if (feedRead && ownParsed && own < info_.version) {
    RUN_LOG_DEBUG(run_, "Showing update dialog");
    if (run_.gui != nullptr) {
      run_.gui->ShowUpdateAvailable(APP_NAME, offeredText.c_str(), FormatVersion(own).c_str(),
                                    notesPath.c_str());
    }
    return;
  }
  RUN_LOG_DEBUG(run_, "No need to show update dialog");
  if (interactive && run_.gui != nullptr) {
    run_.gui->ShowInfo("Software Update", "You have the latest version.", 0);
  }
}
