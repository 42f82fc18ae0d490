/*
 * Wraps another GUI and holds the console gate while one of these dialogs is open. Every method
 * here takes a Hold on the shared gate_ first, then passes its arguments unchanged to inner_ and
 * returns its answer. The Hold is a local object, so it lasts until the inner call has returned
 * and ends on an exception as well. A new dialog method needs the same two steps in the same
 * order.
 */
#include "app/ConsoleHoldingGui.h"

// The inner GUI writes the chosen path straight into the caller's buffer, so pathSize must be that
// buffer's real size.
bool ConsoleHoldingGui::ChooseSaveFile(const char* suggestedName, char* path, int pathSize) {
  ConsoleGate::Hold hold(gate_);
  return inner_.ChooseSaveFile(suggestedName, path, pathSize);
}

bool ConsoleHoldingGui::ChooseOpenFile(const char* typeFilter, char* path, int pathSize) {
  ConsoleGate::Hold hold(gate_);
  return inner_.ChooseOpenFile(typeFilter, path, pathSize);
}

LaunchResult ConsoleHoldingGui::ShowLogin(GuiExchangeBlock* block) {
  ConsoleGate::Hold hold(gate_);
  return inner_.ShowLogin(block);
}

LaunchResult ConsoleHoldingGui::ShowProgress(GuiExchangeBlock* block) {
  ConsoleGate::Hold hold(gate_);
  return inner_.ShowProgress(block);
}

LaunchResult ConsoleHoldingGui::ShowOobTypeChoice(GuiExchangeBlock* block) {
  ConsoleGate::Hold hold(gate_);
  return inner_.ShowOobTypeChoice(block);
}

LaunchResult ConsoleHoldingGui::ShowOobCodeEntry(GuiExchangeBlock* block, bool retry) {
  ConsoleGate::Hold hold(gate_);
  return inner_.ShowOobCodeEntry(block, retry);
}

LaunchResult ConsoleHoldingGui::ShowErrorDialog(const char* message, int serverEnvironment,
                                                int errorCode, const char* detail,
                                                bool clientUpdated) {
  ConsoleGate::Hold hold(gate_);
  return inner_.ShowErrorDialog(message, serverEnvironment, errorCode, detail, clientUpdated);
}

// Both credentials are written by the inner GUI into the caller's buffers; nothing is copied or
// kept here.
bool ConsoleHoldingGui::AskProxyCredentials(char* user, int userSize, char* password,
                                            int passwordSize) {
  ConsoleGate::Hold hold(gate_);
  return inner_.AskProxyCredentials(user, userSize, password, passwordSize);
}

void ConsoleHoldingGui::ShowUpdateAvailable(const char* appName, const char* offeredVersion,
                                            const char* ownVersion, const char* notesPath) {
  ConsoleGate::Hold hold(gate_);
  inner_.ShowUpdateAvailable(appName, offeredVersion, ownVersion, notesPath);
}

void ConsoleHoldingGui::ShowInfo(const char* title, const char* text, int flags) {
  ConsoleGate::Hold hold(gate_);
  inner_.ShowInfo(title, text, flags);
}
