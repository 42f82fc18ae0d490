// The scripted GUI module: answers every dialog from a script and records each call.
#ifndef BQCLI_GUI_SCRIPTED_SCRIPTED_GUI_H_
#define BQCLI_GUI_SCRIPTED_SCRIPTED_GUI_H_

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bq/ClientGui.h"
#include "gui/common/ProgressLatch.h"
#include "gui/scripted/RecordFile.h"
#include "gui/scripted/Script.h"

// The script and the record file are shared with the other objects of the process (a restart
// creates a new object that goes on where the last one stopped). Callbacks that the script
// asks for (key "event") run on threads of this object, which Deactivate joins.
class ScriptedGui : public ClientGui {
 public:
  ScriptedGui(std::shared_ptr<Script> script, std::shared_ptr<RecordFile> record);
  ~ScriptedGui() override;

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
  LaunchResult Login(GuiExchangeBlock* block, std::string* line);
  LaunchResult Progress(std::string* line);
  LaunchResult OobTypeChoice(GuiExchangeBlock* block, std::string* line);
  LaunchResult OobCodeEntry(GuiExchangeBlock* block, std::string* line);
  bool ChoosePath(const std::string& key, char* path, int pathSize, std::string* line);
  bool Credentials(char* user, int userSize, char* password, int passwordSize, std::string* line);
  // Starts the callback the next "event" value names, on a thread of its own.
  void StartEvent(GuiExchangeBlock* block);

  const std::shared_ptr<Script> script_;
  const std::shared_ptr<RecordFile> record_;
  ProgressLatch latch_;

  std::mutex threadsMutex_;  // guards the two fields below (main and callback threads)
  bool deactivated_ = false;
  std::vector<std::thread> callbackThreads_;
};

#endif  // BQCLI_GUI_SCRIPTED_SCRIPTED_GUI_H_
