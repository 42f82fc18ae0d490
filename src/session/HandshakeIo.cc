/*
 * Thin helpers that put a trace beside each direct channel operation and turn the progress calls
 * into no-ops when no GUI module is loaded.
 */
#include "session/HandshakeIo.h"

#include <filesystem>
#include <system_error>

bool WriteTraced(RunContext& run, SecureChannel& channel, const WireMessage& message) {
  // Traced before the write, so a message whose write fails is traced too.
  TraceMessage(run.outgoingQueue, message);
  return channel.WriteMessage(message);
}

WireMessagePtr ReadTraced(RunContext& run, SecureChannel& channel) {
  WireMessagePtr message = channel.ReadMessage();
  if (message) TraceMessage(run.outgoingQueue, *message);
  return message;
}

void ShowProgressText(RunContext& run, const char* text) {
  if (run.gui != nullptr) run.gui->SetProgressText(text);
}

void ShowProgressStep(RunContext& run, int step) {
  // The cast keeps the division from being an integer one: step 3 gives about 0.33, where 3 / 9 in
  // integers would give 0.
  if (run.gui != nullptr) run.gui->SetProgressFraction(static_cast<float>(step) / 9);
}

std::string CurrentDirectory() {
  // The overload with an error code does not throw, for instance when the directory has been
  // deleted.
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  return error ? std::string("(unknown)") : cwd.string();
}
