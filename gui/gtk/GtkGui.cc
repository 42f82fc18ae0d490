/*
 * Runs the client's windows on one GTK thread while client threads call in and block for answers.
 * Ask is the centre: it posts a task that opens a window, registers its dismisser in openWindows_,
 * and waits on a PendingAnswer that the window fills. Data from the exchange block is copied
 * before the task is posted and written back on the waiting thread after a successful answer.
 * Progress differs in that text and fraction are kept under statusMutex_ and pushed to the window
 * by posted refreshes. Deactivation dismisses the windows first, then joins the callbacks, then
 * stops the loop.
 */
#include "gui/gtk/GtkGui.h"

#include <cstdio>

#include "BuildConfig.h"
#include "gui/common/ModuleCall.h"
#include "gui/gtk/CodeWindows.h"
#include "gui/gtk/ErrorDialog.h"
#include "gui/gtk/FileDialogs.h"
#include "gui/gtk/LoginWindow.h"
#include "gui/gtk/Notices.h"
#include "gui/gtk/ProgressWindow.h"
#include "gui/gtk/ProxyWindow.h"
#include "gui/gtk/SkippedRelease.h"

namespace {

// The event that asks the client to forget the saved user name given with it.
constexpr int GUI_EVENT_FORGET_USER_NAME = 105;

// ShowInfo's flag for a notice the caller does not wait for.
constexpr int INFO_WITHOUT_WAITING = 1;

// Set on the thread that runs the client's update check for the person's "Check for updates":
// the release they skipped is shown to them then, as they asked.
thread_local bool t_personAskedForUpdates = false;

// GTK has one default main loop per process: one object drives it at a time.
std::atomic<bool> g_displayInUse{false};

// The answer of a window, handed from the GTK thread to the thread that waits for it.
template <typename T>
class PendingAnswer {
 public:
  void Give(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first answer wins. A later one, such as the cancelled value given after an opener has
    // answered and then thrown, is ignored.
    if (value_) return;
    value_ = std::move(value);
    given_.notify_all();
  }
  T Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers an answer given before the wait begins as well as spurious wake-ups.
    given_.wait(lock, [this] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mutex_;  // guards value_
  std::condition_variable given_;
  std::optional<T> value_;
};

// A chosen path into the caller's buffer; cancelled (and an empty buffer) when none was chosen
// or it does not fit.
bool AnswerPath(const std::string& chosen, char* path, int pathSize) {
  if (!chosen.empty() && CopyText(chosen, path, BufferSize(pathSize))) return true;
  // Also reached when the path is too long, so the caller sees an empty buffer and never a cut-off
  // path.
  CopyText("", path, BufferSize(pathSize));
  return false;
}

std::vector<std::string> Devices(const std::vector<std::string>* list) {
  return list != nullptr ? *list : std::vector<std::string>();
}

}  // namespace

std::unique_ptr<GtkGui> GtkGui::Create() {
  // The exchange claims the display in one step, so of two threads calling Create together only
  // one goes on. The destructor gives the claim back.
  if (g_displayInUse.exchange(true)) return nullptr;
  std::unique_ptr<GtkGui> gui(new GtkGui());
  if (!gui->loop_.Start()) {
    g_displayInUse = false;
    return nullptr;
  }
  return gui;
}

GtkGui::~GtkGui() {
  // The GTK thread has to end before the flag is released, or a new object could start a second
  // loop beside this one.
  Deactivate();
  g_displayInUse = false;
}

template <typename T>
T GtkGui::Ask(T cancelled, Opener<T> opener) {
  // Shared by the waiting thread and the window's callback, so it stays alive until Give has
  // finished even if the waiter has already returned.
  auto pending = std::make_shared<PendingAnswer<T>>();
  const bool posted = loop_.Post([this, pending, cancelled, opener] {
    if (deactivated_) {
      pending->Give(cancelled);
      return;
    }
    const int id = nextWindow_++;
    try {
      // The entry is made before the opener runs, because the opener may answer at once and erase
      // it. The lookup afterwards then finds nothing, and the dismisser of a finished window is
      // not stored. ShowProgress takes this path when a hide came early.
      openWindows_[id] = nullptr;
      Dismiss dismiss = opener([this, pending, id](T value) {
        openWindows_.erase(id);
        pending->Give(std::move(value));
      });
      const auto window = openWindows_.find(id);
      if (window != openWindows_.end()) window->second = std::move(dismiss);
    } catch (...) {
      // A window that could not be made answers as closed; the caller must not wait forever.
      openWindows_.erase(id);
      pending->Give(cancelled);
    }
  });
  if (!posted) return cancelled;
  return pending->Wait();
}

void GtkGui::Initialize(GuiExchangeBlock* block) { block_ = block; }

void GtkGui::Deactivate() {
  // Only the first call does the work; the destructor calls this again after an explicit
  // Deactivate.
  if (deactivating_.exchange(true)) return;
  Guarded([&] { DeactivateWindows(); });
}

void GtkGui::DeactivateWindows() {
  loop_.Post([this] {
    // Tasks queued behind this one see the flag and open no window; Ask then answers cancelled.
    // The flag needs no lock because it is read and written on the GTK thread alone.
    deactivated_ = true;
    // A copy is needed: a dismissed window answers, and that answer erases its entry from
    // openWindows_. Walking the map itself would break the iteration and destroy the function
    // while it runs.
    const std::map<int, Dismiss> open = openWindows_;
    for (const auto& window : open) {
      if (window.second) window.second();
    }
  });
  // The join comes after the dismissals are posted and before the loop stops. A callback may be
  // waiting in Ask, and it can return only if the GTK thread still runs to close its window.
  callbacks_.JoinAll();
  loop_.Stop();
}

// A callback into the client may call back into this object and wait in Ask, so it must run on a
// thread other than GTK's.
void GtkGui::StartCallback(std::function<void()> callback) {
  // Called from a button's signal handler: nothing may be thrown back into GTK.
  Guarded([&] { callbacks_.Start(std::move(callback)); });  // refused once deactivating
}

LaunchResult GtkGui::ShowLogin(GuiExchangeBlock* block) {
  latch_.ForgetLatchedHide();
  if (block == nullptr) return LAUNCH_EXIT;
  return Guarded(LAUNCH_EXIT, [&] {
    LoginForm form;
    // On the way in, userName holds a list such as "u1;u2"; after a successful login the same
    // field is overwritten with the one name entered.
    form.savedNames = SplitSavedNames(block->userName);
    form.inviteCode = block->inviteCode;
    form.remember = block->remember;
    std::function<void()> checkUpdates;
    // Without update checks the function stays empty, and the login window then leaves out its
    // button. The forget function below works the same way.
    if (block->updateChecksOn && block->onUpdates != nullptr) {
      const auto onUpdates = block->onUpdates;
      void* const main = block->main;
      checkUpdates = [this, onUpdates, main] {
        StartCallback([onUpdates, main] {
          // onUpdates runs on this thread, so a ShowUpdateAvailable it calls here sees the flag,
          // while checks on other threads still respect a skipped release.
          t_personAskedForUpdates = true;
          onUpdates(main);
          t_personAskedForUpdates = false;
        });
      };
    }
    std::function<void(const std::string&)> forget;
    if (block->onGuiEvent != nullptr) {
      const auto onGuiEvent = block->onGuiEvent;
      void* const main = block->main;
      forget = [this, onGuiEvent, main](const std::string& name) {
        // The name is captured by value because the callback's thread can outlive the signal
        // handler that passed it.
        StartCallback([onGuiEvent, main, name] {
          onGuiEvent(main, GUI_EVENT_FORGET_USER_NAME, const_cast<char*>(name.c_str()));
        });
      };
    }
    const LoginAnswer answer = Ask<LoginAnswer>(
        LoginAnswer{}, [form, checkUpdates, forget](std::function<void(LoginAnswer)> done) {
          return OpenLoginWindow(form, checkUpdates, forget, done);
        });
    // Any other result leaves the block's user name, invite code and remember setting as they
    // were.
    if (answer.result == LAUNCH_SUCCESS) {
      CopyText(answer.form.userName, block->userName, sizeof block->userName);
      CopyText(answer.form.inviteCode, block->inviteCode, sizeof block->inviteCode);
      block->remember = answer.form.remember;
    }
    return answer.result;
  });
}

LaunchResult GtkGui::ShowProgress(GuiExchangeBlock* block) {
  // When the latch refuses, no window is opened and the caller goes on as if progress had ended
  // normally.
  if (!latch_.Open()) return LAUNCH_SUCCESS;
  // Unlike the other windows, this one accepts a null block and falls back to environment 1.
  const int environment = block != nullptr ? block->serverEnvironment : 1;
  const LaunchResult result = Guarded(LAUNCH_EXIT, [&] {
    const std::string where = EnvironmentName(environment);
    const std::string title = where.empty() ? "Connecting" : "Connecting (" + where + ")";
    return Ask<LaunchResult>(
        LAUNCH_EXIT, [this, title](std::function<void(LaunchResult)> done) -> Dismiss {
          // A hide that came before the window could open closes it at once.
          if (latch_.HideRequested()) {
            done(LAUNCH_SUCCESS);
            return nullptr;
          }
          std::string text;
          float fraction;
          {
            // The lock covers just the copy. No update is lost: one stored earlier is in the copy,
            // and one stored later posts a refresh that runs after this task, when progress_ is
            // set.
            std::lock_guard<std::mutex> lock(statusMutex_);
            text = progressText_;
            fraction = progressFraction_;
          }
          progress_ =
              ProgressWindow::Open(text, fraction, title, [this, done](LaunchResult closed) {
                // Cleared before the answer goes out, so refresh and hide tasks still in the queue
                // find no window instead of a closed one.
                progress_ = nullptr;
                done(closed);
              });
          return progress_->Dismisser();
        });
  });
  // Runs for whatever result the window gave, pairing with the successful Open above.
  latch_.Close();
  return result;
}

void GtkGui::HideProgress() {
  if (!latch_.Hide()) return;
  Guarded([&] {
    loop_.Post([this] {
      // The window may have closed since the post, or not be open yet; in the second case the
      // opener in ShowProgress sees the request through the latch.
      if (progress_ != nullptr) progress_->Hide();
    });
  });
}

// Any nonzero value counts. ShowErrorDialog reads the flag as it builds its report, so a dialog
// already open is not affected.
void GtkGui::SetRestartRequired(int required) { restartRequired_ = required != 0; }

void GtkGui::SetProgressText(const char* text) {
  Guarded([&] {
    {
      std::lock_guard<std::mutex> lock(statusMutex_);
      progressText_ = Text(text);
    }
    // Posted after the lock is released and the value stored, so the refresh reads this text or a
    // newer one.
    loop_.Post([this] { RefreshProgress(); });
  });
}

void GtkGui::SetProgressFraction(float fraction) {
  Guarded([&] {
    {
      std::lock_guard<std::mutex> lock(statusMutex_);
      progressFraction_ = fraction;
    }
    loop_.Post([this] { RefreshProgress(); });
  });
}

void GtkGui::RefreshProgress() {
  // With no window open the values simply stay in the fields, and ShowProgress starts the next
  // window from them.
  if (progress_ == nullptr) return;
  std::lock_guard<std::mutex> lock(statusMutex_);
  progress_->Update(progressText_, progressFraction_);
}

LaunchResult GtkGui::ShowOobTypeChoice(GuiExchangeBlock* block) {
  latch_.ForgetLatchedHide();
  if (block == nullptr) return LAUNCH_EXIT;
  return Guarded(LAUNCH_EXIT, [&] {
    CodeOffers offers;
    offers.voice = block->oobVoice;
    offers.sms = block->oobSms;
    offers.app = block->oobApp;
    // The device lists are copied here, on the caller's thread, and a null list counts as empty,
    // so the window does not reach into the block.
    offers.voiceDevices = Devices(block->voiceDevices);
    offers.smsDevices = Devices(block->smsDevices);
    const CodeChoice choice =
        Ask<CodeChoice>(CodeChoice{}, [offers](std::function<void(CodeChoice)> done) {
          return OpenCodeChoiceWindow(offers, done);
        });
    if (choice.result == LAUNCH_SUCCESS) {
      block->oobType = choice.oobType;
      // A name that does not fit is emptied, so the block never carries a shortened or leftover
      // device name beside the new oobType.
      if (!CopyText(choice.deviceName, block->deviceName, sizeof block->deviceName)) {
        block->deviceName[0] = '\0';
      }
    }
    return choice.result;
  });
}

LaunchResult GtkGui::ShowOobCodeEntry(GuiExchangeBlock* block, bool retry) {
  latch_.ForgetLatchedHide();
  if (block == nullptr) return LAUNCH_EXIT;
  return Guarded(LAUNCH_EXIT, [&] {
    const std::string device = block->deviceName;
    const CodeEntry entry =
        Ask<CodeEntry>(CodeEntry{}, [retry, device](std::function<void(CodeEntry)> done) {
          return OpenCodeEntryWindow(retry, device, done);
        });
    if (entry.result == LAUNCH_SUCCESS) {
      CopyText(entry.code, block->oobCode, sizeof block->oobCode);
    }
    return entry.result;
  });
}

LaunchResult GtkGui::ShowErrorDialog(const char* message, int serverEnvironment, int errorCode,
                                     const char* detail, bool clientUpdated) {
  latch_.ForgetLatchedHide();
  return Guarded(LAUNCH_EXIT, [&] {
    ErrorReport report;
    report.message = Text(message);
    report.detail = Text(detail);
    report.serverEnvironment = serverEnvironment;
    report.errorCode = errorCode;
    // Either cause is enough: this call's clientUpdated or an earlier SetRestartRequired.
    report.onlyQuit = clientUpdated || restartRequired_;
    return Ask<LaunchResult>(LAUNCH_EXIT, [report](std::function<void(LaunchResult)> done) {
      return OpenErrorDialog(report, done);
    });
  });
}

bool GtkGui::AskProxyCredentials(char* user, int userSize, char* password, int passwordSize) {
  const bool given = Guarded(false, [&] {
    const ProxyCredentials answer = Ask<ProxyCredentials>(
        ProxyCredentials{},
        [](std::function<void(ProxyCredentials)> done) { return OpenProxyWindow(done); });
    // Both values must fit. If the user name fits and the password does not, the name has already
    // been written, which is why the failure path below empties both buffers.
    return answer.given && CopyText(answer.user, user, BufferSize(userSize)) &&
           CopyText(answer.password, password, BufferSize(passwordSize));
  });
  if (given) return true;
  CopyText("", user, BufferSize(userSize));
  CopyText("", password, BufferSize(passwordSize));
  return false;
}

bool GtkGui::ChooseSaveFile(const char* suggestedName, char* path, int pathSize) {
  latch_.ForgetLatchedHide();
  // A cancel and a failure both come out as an empty string, which AnswerPath turns into false.
  const std::string chosen = Guarded(std::string(), [&] {
    const std::string name = Text(suggestedName);
    return Ask<std::string>(
        "", [name](std::function<void(std::string)> done) { return OpenSaveDialog(name, done); });
  });
  return AnswerPath(chosen, path, pathSize);
}

bool GtkGui::ChooseOpenFile(const char* typeFilter, char* path, int pathSize) {
  latch_.ForgetLatchedHide();
  const std::string chosen = Guarded(std::string(), [&] {
    const std::string filter = Text(typeFilter);
    return Ask<std::string>("", [filter](std::function<void(std::string)> done) {
      return OpenOpenDialog(filter, done);
    });
  });
  return AnswerPath(chosen, path, pathSize);
}

void GtkGui::ShowUpdateAvailable(const char* appName, const char* offeredVersion,
                                 const char* ownVersion, const char* notesPath) {
  latch_.ForgetLatchedHide();
  Guarded([&] {
    UpdateNotice notice;
    notice.appName = Text(appName);
    notice.offeredVersion = Text(offeredVersion);
    notice.ownVersion = Text(ownVersion);
    notice.notesPath = Text(notesPath);
    notice.downloadPage = BQ_DOWNLOAD_PAGE;
    // A release the person chose to skip is not offered again at start-up.
    const std::string skippedFile = SkippedReleaseFile();
    // The notice is held back only when all three hold: the check was not asked for, the release
    // can be skipped, and the stored release equals the offered one. A newer release therefore
    // shows again.
    if (!t_personAskedForUpdates && CanSkipRelease(notice.offeredVersion) &&
        LoadSkippedRelease(skippedFile) == notice.offeredVersion) {
      return;
    }
    const bool skip = Ask<bool>(false, [notice](std::function<void(bool)> done) {
      return OpenUpdateNotice(notice, std::move(done));
    });
    std::string error;
    // A failed save is only reported on stderr; the choice is then not remembered for the next
    // check.
    if (skip && !SaveSkippedRelease(skippedFile, notice.offeredVersion, &error)) {
      std::fprintf(stderr, "Could not keep the skipped release in %s: %s\n", skippedFile.c_str(),
                   error.c_str());
    }
  });
}

void GtkGui::ShowInfo(const char* title, const char* text, int flags) {
  latch_.ForgetLatchedHide();
  Guarded([&] {
    // Copied because without waiting this call can return before the GTK thread reads the text,
    // when the caller's pointers may no longer be valid.
    const std::string heading = Text(title);
    const std::string body = Text(text);
    const Opener<bool> opener = [heading, body](std::function<void(bool)> done) {
      return OpenInfoDialog(heading, body, [done] { done(true); });
    };
    // Only the lowest bit is tested: flags of 2 wait for the answer, flags of 3 do not.
    if ((flags & INFO_WITHOUT_WAITING) == 0) {
      Ask<bool>(false, opener);
      return;
    }
    // A notice that must not hold up its caller (the client's wait loop): shown, and left to
    // the person; Deactivate closes it like any other window.
    loop_.Post([this, opener] {
      // Nobody waits on this path, so after deactivation the notice is dropped without an answer.
      if (deactivated_) return;
      const int id = nextWindow_++;
      openWindows_[id] = nullptr;
      try {
        // The answer itself is not used; it only takes the window off the list that Deactivate
        // walks.
        Dismiss dismiss = opener([this, id](bool) { openWindows_.erase(id); });
        const auto window = openWindows_.find(id);
        if (window != openWindows_.end()) window->second = std::move(dismiss);
      } catch (...) {
        openWindows_.erase(id);
      }
    });
  });
}
