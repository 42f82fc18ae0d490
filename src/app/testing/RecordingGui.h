// Test support: a GUI object that records the calls it gets and answers from a script.
#ifndef BQCLI_APP_TESTING_RECORDING_GUI_H_
#define BQCLI_APP_TESTING_RECORDING_GUI_H_

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bq/ClientGui.h"

// Every recorded call becomes one string in calls_, the method's short name followed by its
// arguments, mostly joined by " | ", so tests compare plain text. Calls, Count and WaitForCount
// read that list under mutex_ and may run on another thread than the dialogs. ShowLogin,
// ShowProgress, SetProgressFraction, the two Oob dialogs and the Reserved methods leave no entry,
// so a test cannot see them through Calls.
class RecordingGui : public ClientGui {
 public:
  // Answers of ShowErrorDialog, in order; then lastErrorAnswer.
  std::deque<LaunchResult> errorAnswers;
  // Used whenever errorAnswers is empty, so a test that scripts nothing gets LAUNCH_EXIT from each
  // error dialog.
  LaunchResult lastErrorAnswer = LAUNCH_EXIT;
  // Credentials AskProxyCredentials gives; refused when user is empty.
  std::string proxyUser, proxyPassword;
  // Paths ChooseSaveFile and ChooseOpenFile give, in order; cancelled when none is left or the
  // path is empty. Any thread, also while dialogs are shown.
  void AnswerSave(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    savePaths_.push_back(path);
  }
  void AnswerOpen(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    openPaths_.push_back(path);
  }
  // Runs inside each file dialog before it answers, as if the person took their time.
  std::function<void()> whileChoosing;

  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // recording.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    // rfind with start position 0 can match only at the beginning, which makes it a prefix test:
    // "Info" counts "Info Software Update | ..." but not a call that holds "Info" further on.
    for (const std::string& call : Calls()) n += call.rfind(prefix, 0) == 0;
    return n;
  }
  // Waits up to timeout until count calls begin with prefix; whether they did.
  bool WaitForCount(const std::string& prefix, size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before the first wait, so calls recorded earlier count too and no
    // wake-up can be missed. It counts in calls_ directly because the lock is already held; going
    // through Count would lock the non-recursive mutex_ a second time.
    return recorded_.wait_for(lock, timeout, [&] {
      size_t n = 0;
      for (const std::string& call : calls_) n += call.rfind(prefix, 0) == 0;
      return n >= count;
    });
  }

  void Initialize(GuiExchangeBlock*) override { Record("Initialize"); }
  void Reserved1() override {}
  void Deactivate() override { Record("Deactivate"); }
  bool ChooseSaveFile(const char* suggestedName, char* path, int pathSize) override {
    return Choose("ChooseSaveFile " + std::string(suggestedName), savePaths_, path, pathSize);
  }
  bool ChooseOpenFile(const char* typeFilter, char* path, int pathSize) override {
    return Choose("ChooseOpenFile " + std::string(typeFilter), openPaths_, path, pathSize);
  }
  LaunchResult ShowLogin(GuiExchangeBlock*) override { return LAUNCH_EXIT; }
  LaunchResult ShowProgress(GuiExchangeBlock*) override { return LAUNCH_SUCCESS; }
  void HideProgress() override { Record("HideProgress"); }
  void SetRestartRequired(int required) override {
    Record("RestartRequired " + std::to_string(required));
  }
  void SetProgressText(const char* text) override { Record(std::string("ProgressText ") + text); }
  void SetProgressFraction(float) override {}
  LaunchResult ShowOobTypeChoice(GuiExchangeBlock*) override { return LAUNCH_EXIT; }
  LaunchResult ShowOobCodeEntry(GuiExchangeBlock*, bool) override { return LAUNCH_EXIT; }
  void Reserved2() override {}
  void Reserved3() override {}
  LaunchResult ShowErrorDialog(const char* message, int, int code, const char* detail,
                               bool) override {
    // Record takes mutex_ itself and so has to finish before the lock below is taken. The entry
    // puts detail before code, unlike the parameter order, and both message and detail must be
    // non-null to be joined.
    Record("ErrorDialog " + std::string(message) + " | " + detail + " | " + std::to_string(code));
    std::lock_guard<std::mutex> lock(mutex_);
    if (errorAnswers.empty()) return lastErrorAnswer;
    const LaunchResult answer = errorAnswers.front();
    errorAnswers.pop_front();
    return answer;
  }
  bool AskProxyCredentials(char* user, int userSize, char* password, int passwordSize) override {
    Record("AskProxyCredentials");
    // A refusal leaves both buffers untouched; the request is recorded either way.
    if (proxyUser.empty()) return false;
    snprintf(user, userSize, "%s", proxyUser.c_str());
    snprintf(password, passwordSize, "%s", proxyPassword.c_str());
    return true;
  }
  void Reserved4() override {}
  void Reserved5() override {}
  void Reserved6() override {}
  void ShowUpdateAvailable(const char* appName, const char* offeredVersion, const char* ownVersion,
                           const char* notesPath) override {
    Record(std::string("UpdateAvailable ") + appName + " | " + offeredVersion + " | " + ownVersion +
           " | " + notesPath);
  }
  void ShowInfo(const char* title, const char* text, int flags) override {
    Record(std::string("Info ") + title + " | " + text + " | " + std::to_string(flags));
  }

 private:
  // Shared body of both file dialogs: record the call, run the hook, then take the next answer
  // from the given queue.
  bool Choose(const std::string& call, std::deque<std::string>& answers, char* path, int pathSize) {
    Record(call);
    // The hook runs with mutex_ free and before the queue is read, so it may call AnswerSave or
    // AnswerOpen, and a path it adds can answer this very dialog.
    if (whileChoosing) whileChoosing();
    std::string answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!answers.empty()) {
        answer = answers.front();
        answers.pop_front();
      }
    }
    // A cancelled dialog still writes path, as an empty string; pathSize counts the terminating
    // zero.
    snprintf(path, static_cast<size_t>(pathSize), "%s", answer.c_str());
    return !answer.empty();
  }
  void Record(const std::string& call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
    }
    // Notifying after the lock is released lets a woken WaitForCount take mutex_ at once.
    recorded_.notify_all();
  }

  mutable std::mutex mutex_;  // guards calls_, errorAnswers, savePaths_ and openPaths_
  std::condition_variable recorded_;
  std::vector<std::string> calls_;
  std::deque<std::string> savePaths_, openPaths_;
};

#endif  // BQCLI_APP_TESTING_RECORDING_GUI_H_
