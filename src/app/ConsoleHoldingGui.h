// The GUI object bqcli talks to: the module's own, with the log's console copy held back while
// any of its dialogs is up.
#ifndef BQCLI_APP_CONSOLE_HOLDING_GUI_H_
#define BQCLI_APP_CONSOLE_HOLDING_GUI_H_

#include "bq/ClientGui.h"
#include "log/ConsoleGate.h"

// Every operation that shows a window and waits for it (the progress window included) closes
// the gate for its duration, on whichever thread it is called; the others pass straight on.
// Both the module's object and the gate outlive this object.
class ConsoleHoldingGui : public ClientGui {
 public:
  ConsoleHoldingGui(ClientGui& inner, ConsoleGate& gate) : inner_(inner), gate_(gate) {}

  void Initialize(GuiExchangeBlock* block) override { inner_.Initialize(block); }
  void Reserved1() override {}
  void Deactivate() override { inner_.Deactivate(); }
  bool ChooseSaveFile(const char* suggestedName, char* path, int pathSize) override;
  bool ChooseOpenFile(const char* typeFilter, char* path, int pathSize) override;
  LaunchResult ShowLogin(GuiExchangeBlock* block) override;
  LaunchResult ShowProgress(GuiExchangeBlock* block) override;
  void HideProgress() override { inner_.HideProgress(); }
  void SetRestartRequired(int required) override { inner_.SetRestartRequired(required); }
  void SetProgressText(const char* text) override { inner_.SetProgressText(text); }
  void SetProgressFraction(float fraction) override { inner_.SetProgressFraction(fraction); }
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
  ClientGui& inner_;
  ConsoleGate& gate_;
};

#endif  // BQCLI_APP_CONSOLE_HOLDING_GUI_H_
