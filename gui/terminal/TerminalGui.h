// The terminal GUI module: bqcli's windows as prompts on the controlling terminal.
#ifndef BQCLI_GUI_TERMINAL_TERMINAL_GUI_H_
#define BQCLI_GUI_TERMINAL_TERMINAL_GUI_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bq/ClientGui.h"
#include "gui/common/ProgressLatch.h"
#include "gui/terminal/Terminal.h"

// One dialog uses the terminal at a time (the holder of the terminal lease). While ShowProgress
// runs on the main thread, the progress text and fraction come from other threads through the
// state below and a wake pipe, and AskProxyCredentials from another thread hands its prompt to
// the progress loop, which shows it in place of the bar and takes the terminal back after.
class TerminalGui : public ClientGui {
 public:
  using TerminalFactory = std::function<std::unique_ptr<Terminal>()>;

  // openTerminal is called when a dialog first needs the terminal. Deactivate closes it for
  // good: later dialogs show nothing and return LAUNCH_EXIT (false for the bool ones).
  explicit TerminalGui(TerminalFactory openTerminal = Terminal::OpenControlling);
  ~TerminalGui() override;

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
  class Lease;
  struct CredentialsRequest;

  // The terminal, opened on first use; only the holder of the lease calls it.
  Terminal& Term();
  void Wake();
  LaunchResult Login(GuiExchangeBlock* block);
  LaunchResult Progress();
  LaunchResult OobTypeChoice(GuiExchangeBlock* block);
  LaunchResult OobCodeEntry(GuiExchangeBlock* block, bool retry);
  LaunchResult ErrorDialog(const std::string& message, int serverEnvironment,
                           const std::string& detail, bool clientUpdated);
  // Where a file dialog starts: the terminal, the longest path the caller's buffer takes, the
  // home and the download folder.
  struct FilePlace {
    Terminal& terminal;
    size_t maxBytes;
    std::string home;
    std::string folder;
  };
  bool RunFileDialog(char* path, int pathSize,
                     const std::function<std::string(const FilePlace&)>& dialog);
  static bool ReadTypedPath(const FilePlace& place, const std::string& prompt, std::string* target);
  static bool Fits(const FilePlace& place, const std::string& target);
  // Each returns the chosen path, empty when the person cancelled.
  std::string SaveFile(const FilePlace& place, const std::string& suggestedName);
  std::string OpenFile(const FilePlace& place, const std::string& typeFilter);
  bool CredentialsPrompt(char* user, int userSize, char* password, int passwordSize);
  // The progress loop serves a credentials request posted by another thread, if there is one.
  void ServeCredentialsRequest();

  const TerminalFactory openTerminal_;
  std::unique_ptr<Terminal> terminal_;  // touched only by the lease holder
  int wakeRead_ = -1;                   // the wake pipe: setters write, the dialog waits
  int wakeWrite_ = -1;
  std::atomic<bool> cancelled_{false};  // set by Deactivate; every wait ends
  std::atomic<bool> restartRequired_{false};
  ProgressLatch latch_;

  std::mutex stateMutex_;  // guards the fields below; taken by the main and the other threads
  std::condition_variable stateChanged_;
  bool terminalBusy_ = false;    // a dialog holds the lease
  bool progressActive_ = false;  // the progress loop runs and serves credentials requests
  CredentialsRequest* credentialsRequest_ = nullptr;  // posted, not yet taken
  std::string progressText_;
  float progressFraction_ = 0.0f;
  unsigned progressVersion_ = 0;  // counts text and fraction changes
};

#endif  // BQCLI_GUI_TERMINAL_TERMINAL_GUI_H_
