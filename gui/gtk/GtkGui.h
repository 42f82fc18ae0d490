// The desktop GUI module: bqcli's windows with GTK 3.
#ifndef BQCLI_GUI_GTK_GTK_GUI_H_
#define BQCLI_GUI_GTK_GTK_GUI_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bq/ClientGui.h"
#include "gui/common/CallbackThreads.h"
#include "gui/common/ProgressLatch.h"
#include "gui/gtk/DialogSupport.h"
#include "gui/gtk/GtkLoop.h"

class ProgressWindow;

// Every window lives on the module's GTK thread (GtkLoop). An operation called on a client
// thread posts the window to it and waits for the person's answer; the progress text and
// fraction are kept here and pushed to the open window. Deactivate answers every open window
// as closed, waits for the callbacks the module started, and ends the GTK thread.
class GtkGui : public ClientGui {
 public:
  // Null when the display cannot be opened.
  static std::unique_ptr<GtkGui> Create();
  ~GtkGui() override;

  void Initialize(GuiExchangeBlock* block) override;
  void Reserved1() override {}
  void Deactivate() override;
  bool ChooseSaveFile(const char* suggestedName, char* path, int pathSize) override;
  bool ChooseOpenFile(const char* typeFilter, char* path, int pathSize) override;
  LaunchResult ShowLogin(GuiExchangeBlock* block) override;
  LaunchResult ShowProgress(GuiExchangeBlock* block) override;
  void HideProgress() override;
  void SetRestartRequired(int required) override;
  void SetProgressText(const char* text) override;
  void SetProgressFraction(float fraction) override;
  LaunchResult ShowOobTypeChoice(GuiExchangeBlock* block) override;
  LaunchResult ShowOobCodeEntry(GuiExchangeBlock* block, bool retry) override;
  void Reserved2() override {}
  void Reserved3() override {}
  LaunchResult ShowErrorDialog(const char* message, int serverEnvironment, int errorCode,
                               const char* detail, bool clientUpdated) override;
  bool AskProxyCredentials(char* user, int userSize, char* password, int passwordSize) override;
  void Reserved4() override {}
  void Reserved5() override {}
  void Reserved6() override {}
  void ShowUpdateAvailable(const char* appName, const char* offeredVersion, const char* ownVersion,
                           const char* notesPath) override;
  void ShowInfo(const char* title, const char* text, int flags) override;

 private:
  // Opens a window on the GTK thread, given the function that delivers its answer; returns
  // how to dismiss it.
  template <typename T>
  using Opener = std::function<Dismiss(std::function<void(T)> answer)>;

  GtkGui() = default;
  // Shows the window opener makes and waits for its answer; cancelled when the module is
  // deactivated (before or while the window is up).
  template <typename T>
  T Ask(T cancelled, Opener<T> opener);
  // Answers every open window as closed, joins the callbacks and ends the GTK thread.
  void DeactivateWindows();
  // Runs on the GTK thread: refreshes the progress window from the kept text and fraction.
  void RefreshProgress();
  // Starts a callback into bqcli on a thread of the module (as a button does).
  void StartCallback(std::function<void()> callback);

  GtkLoop loop_;
  GuiExchangeBlock* block_ = nullptr;  // set by Initialize, before any window
  ProgressLatch latch_;
  std::atomic<bool> deactivating_{false};
  std::atomic<bool> restartRequired_{false};

  // Touched on the GTK thread only.
  bool deactivated_ = false;
  std::map<int, Dismiss> openWindows_;
  int nextWindow_ = 0;
  ProgressWindow* progress_ = nullptr;

  std::mutex statusMutex_;  // guards the progress text and fraction
  std::string progressText_;
  float progressFraction_ = 0.0f;

  CallbackThreads callbacks_;
};

#endif  // BQCLI_GUI_GTK_GTK_GUI_H_
