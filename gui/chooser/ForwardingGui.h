// A GUI object of another module (the desktop windows' library), passed through screens.so.
#ifndef BQCLI_GUI_CHOOSER_FORWARDING_GUI_H_
#define BQCLI_GUI_CHOOSER_FORWARDING_GUI_H_

#include <memory>

#include "bq/ClientGui.h"

// Forwards every operation to the inner object and releases it through its own module's
// DestroyClientGUI. The inner module stays loaded for the life of the process (a GUI toolkit
// cannot be unloaded safely once it has started).
class ForwardingGui : public ClientGui {
 public:
  ForwardingGui(ClientGui* inner, DestroyClientGUIFunction destroy);
  ~ForwardingGui() override;

  // Loads the library at path and makes an object of it: null when the library, its entry
  // points or its object are missing (why is written to standard error).
  static std::unique_ptr<ClientGui> Load(const char* path);

  void Initialize(GuiExchangeBlock* block) override { inner_->Initialize(block); }
  void Reserved1() override {}
  void Deactivate() override { inner_->Deactivate(); }
  bool ChooseSaveFile(const char* suggestedName, char* path, int pathSize) override {
    return inner_->ChooseSaveFile(suggestedName, path, pathSize);
  }
  bool ChooseOpenFile(const char* typeFilter, char* path, int pathSize) override {
    return inner_->ChooseOpenFile(typeFilter, path, pathSize);
  }
  LaunchResult ShowLogin(GuiExchangeBlock* block) override { return inner_->ShowLogin(block); }
  LaunchResult ShowProgress(GuiExchangeBlock* block) override {
    return inner_->ShowProgress(block);
  }
  void HideProgress() override { inner_->HideProgress(); }
  void SetRestartRequired(int required) override { inner_->SetRestartRequired(required); }
  void SetProgressText(const char* text) override { inner_->SetProgressText(text); }
  void SetProgressFraction(float fraction) override { inner_->SetProgressFraction(fraction); }
  LaunchResult ShowOobTypeChoice(GuiExchangeBlock* block) override {
    return inner_->ShowOobTypeChoice(block);
  }
  LaunchResult ShowOobCodeEntry(GuiExchangeBlock* block, bool retry) override {
    return inner_->ShowOobCodeEntry(block, retry);
  }
  void Reserved2() override {}
  void Reserved3() override {}
  LaunchResult ShowErrorDialog(const char* message, int serverEnvironment, int errorCode,
                               const char* detail, bool clientUpdated) override {
    return inner_->ShowErrorDialog(message, serverEnvironment, errorCode, detail, clientUpdated);
  }
  bool AskProxyCredentials(char* user, int userSize, char* password, int passwordSize) override {
    return inner_->AskProxyCredentials(user, userSize, password, passwordSize);
  }
  void Reserved4() override {}
  void Reserved5() override {}
  void Reserved6() override {}
  void ShowUpdateAvailable(const char* appName, const char* offeredVersion, const char* ownVersion,
                           const char* notesPath) override {
    inner_->ShowUpdateAvailable(appName, offeredVersion, ownVersion, notesPath);
  }
  void ShowInfo(const char* title, const char* text, int flags) override {
    inner_->ShowInfo(title, text, flags);
  }

 private:
  ClientGui* const inner_;
  const DestroyClientGUIFunction destroy_;
};

#endif  // BQCLI_GUI_CHOOSER_FORWARDING_GUI_H_
