/*
 * Answers the GUI calls from a script instead of a user and records what was asked and answered. A
 * dialog with answers builds its line from the input, lets a helper take the answers and append
 * the outcome, then writes the line once. When a needed answer has run out, the outcome is exit or
 * false with exhausted=1. Objects given the same Script draw on the same queues, so an answer
 * taken by one is gone for the others. latch_ links ShowProgress with HideProgress, and
 * threadsMutex_ guards the callback threads and deactivated_.
 */
#include "gui/scripted/ScriptedGui.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "gui/common/ModuleCall.h"
#include "gui/scripted/ScriptText.h"

namespace {

// BlockText takes an array of exactly this size, so passing it a block field of another size fails
// to compile.
constexpr size_t BLOCK_TEXT_BYTES = sizeof(GuiExchangeBlock::userName);

std::string Flag(bool value) { return value ? "1" : "0"; }

// A block text, read safely even when it lacks its terminating zero.
std::string BlockText(const char (&text)[BLOCK_TEXT_BYTES]) {
  return std::string(text, strnlen(text, BLOCK_TEXT_BYTES - 1));
}

// Quoting keeps a comma inside a name apart from the separators: home and a,b give ["home","a,b"].
// A null list looks like an empty one, [].
std::string DeviceList(const std::vector<std::string>* devices) {
  std::string out = "[";
  if (devices != nullptr) {
    for (size_t i = 0; i < devices->size(); ++i) {
      if (i > 0) out += ",";
      out += Quote((*devices)[i]);
    }
  }
  return out + "]";
}

std::string Secret(const std::string& text) {
  return "(" + std::to_string(text.size()) + " bytes)";
}

// Maps both spellings that ValueFits admits, so sms and 2 both give 2; none and 0 fall through to
// 0.
int OobTypeNumber(const std::string& word) {
  if (word == "voice" || word == "1") return 1;
  if (word == "sms" || word == "2") return 2;
  if (word == "app" || word == "3") return 3;
  return 0;
}

// The script's result for a dialog, when it names one other than success.
std::optional<LaunchResult> ScriptedResult(Script& script, const std::string& key) {
  // The word is used up even when it is success. Success and a missing word both come back empty,
  // which sends the dialog on to its other answers.
  const std::optional<std::string> word = script.Take(key);
  if (!word) return std::nullopt;
  const std::optional<LaunchResult> result = ParseResultWord(*word);
  if (!result || *result == LAUNCH_SUCCESS) return std::nullopt;
  return result;
}

}  // namespace

ScriptedGui::ScriptedGui(std::shared_ptr<Script> script, std::shared_ptr<RecordFile> record)
    : script_(std::move(script)), record_(std::move(record)) {}

// The callback threads use this object, so they must be joined before its members go; destroying a
// std::thread that is still joinable would terminate the process.
ScriptedGui::~ScriptedGui() { Deactivate(); }

void ScriptedGui::Initialize(GuiExchangeBlock* block) {
  Guarded([&] {
    if (block == nullptr) {
      record_->Write("Initialize block=null");
      return;
    }
    record_->Write("Initialize userName=" + Quote(BlockText(block->userName)) +
                   " environment=" + std::to_string(block->serverEnvironment) +
                   " remember=" + Flag(block->remember) + " guiOption=" + Flag(block->guiOption) +
                   " updateChecksOn=" + Flag(block->updateChecksOn));
  });
}

// The flag and the swap share one lock, so StartEvent either adds its thread before the swap, and
// it is joined here, or sees the flag and starts none. The joins run after the lock is released,
// so a slow callback doesn't block StartEvent on another thread. A second call writes no second
// line.
void ScriptedGui::Deactivate() {
  Guarded([&] {
    std::vector<std::thread> threads;
    bool first;
    {
      std::lock_guard<std::mutex> lock(threadsMutex_);
      first = !deactivated_;
      deactivated_ = true;
      threads.swap(callbackThreads_);
    }
    // Every callback into bqcli has returned before Deactivate does.
    for (std::thread& thread : threads) thread.join();
    if (first) record_->Write("Deactivate");
  });
}

// Plays the next scripted event on a thread of its own while the login goes on, so the order of
// the Callback and ShowLogin lines in the record isn't fixed.
void ScriptedGui::StartEvent(GuiExchangeBlock* block) {
  const std::optional<std::string> event = script_->Take("event");
  if (!event) return;
  // The pointers are copied out because the thread may still run after ShowLogin has returned and
  // so mustn't touch the block.
  void (*onUpdates)(void*) = block->onUpdates;
  void (*onGuiEvent)(void*, int, void*) = block->onGuiEvent;
  void* main = block->main;
  std::lock_guard<std::mutex> lock(threadsMutex_);
  if (deactivated_) return;
  callbackThreads_.emplace_back([this, value = *event, onUpdates, onGuiEvent, main] {
    Guarded([&] {
      if (value == "updates") {
        if (onUpdates != nullptr) onUpdates(main);
        record_->Write(std::string("Callback onUpdates -> ") +
                       (onUpdates != nullptr ? "returned" : "missing"));
      } else {
        // ValueFits admits nothing but "updates" or up to nine digits, so std::stoi fits: "7"
        // calls onGuiEvent(main, 7, nullptr).
        if (onGuiEvent != nullptr) onGuiEvent(main, std::stoi(value), nullptr);
        record_->Write("Callback onGuiEvent event=" + value + " -> " +
                       (onGuiEvent != nullptr ? "returned" : "missing"));
      }
    });
  });
}

LaunchResult ScriptedGui::ShowLogin(GuiExchangeBlock* block) {
  return Guarded(LAUNCH_FAIL, [&] {
    latch_.ForgetLatchedHide();
    if (block == nullptr) return LAUNCH_FAIL;
    // The input goes into the line before Login runs, because Login can overwrite userName,
    // inviteCode and remember.
    std::string line =
        "ShowLogin userName=" + Quote(BlockText(block->userName)) +
        " inviteCode=" + Quote(BlockText(block->inviteCode)) +
        " environment=" + std::to_string(block->serverEnvironment) +
        " idleTimeout=" + Flag(block->idleTimeout) + " errorPending=" + Flag(block->errorPending) +
        " remember=" + Flag(block->remember) + " guiOption=" + Flag(block->guiOption);
    const LaunchResult result = Login(block, &line);
    record_->Write(line);
    return result;
  });
}

// Takes answers in a fixed order: event, login_result, user, invite_code, remember. A result other
// than success stops before user, so "login_result: startover" leaves the queued user for the next
// ShowLogin.
LaunchResult ScriptedGui::Login(GuiExchangeBlock* block, std::string* line) {
  StartEvent(block);
  if (const auto result = ScriptedResult(*script_, "login_result")) {
    *line += std::string(" -> ") + ResultWord(*result);
    return *result;
  }
  const std::optional<std::string> user = script_->Take("user");
  // CopyText runs only when there is a user, so user alone tells the two failures apart: set means
  // it didn't fit, unset means the script ran out.
  if (!user || !CopyText(*user, block->userName, BLOCK_TEXT_BYTES)) {
    *line += user ? " -> fail tooLong=1" : " -> exit exhausted=1";
    return user ? LAUNCH_FAIL : LAUNCH_EXIT;
  }
  if (const auto invite = script_->Take("invite_code")) {
    CopyText(*invite, block->inviteCode, BLOCK_TEXT_BYTES);
  }
  if (const auto remember = script_->Take("remember")) {
    block->remember = *remember == "1" || *remember == "yes";
  }
  *line += " -> success userName=" + Quote(BlockText(block->userName));
  return LAUNCH_SUCCESS;
}

// Doesn't call ForgetLatchedHide as ShowLogin does, because a hide that came before the window
// must still count in Progress. A null block is accepted: only the environment is read from it,
// and 0 is recorded instead.
LaunchResult ScriptedGui::ShowProgress(GuiExchangeBlock* block) {
  return Guarded(LAUNCH_FAIL, [&] {
    std::string line = "ShowProgress environment=" +
                       std::to_string(block != nullptr ? block->serverEnvironment : 0);
    const LaunchResult result = Progress(&line);
    record_->Write(line);
    return result;
  });
}

LaunchResult ScriptedGui::Progress(std::string* line) {
  // Taken before Open, so a call that ends at once with latched=1 still uses up one progress
  // answer.
  const std::string action = script_->Take("progress").value_or("hide");
  if (!latch_.Open()) {
    *line += " -> success latched=1";
    return LAUNCH_SUCCESS;
  }
  // Closes the window however the wait ends.
  struct Closer {
    // The closer is built only after Open succeeded, so the latched return above skips Close,
    // while the returns below and an exception run it.
    ProgressLatch& latch;
    ~Closer() { latch.Close(); }
  } closer{latch_};
  if (action != "hide") {
    const LaunchResult result = ParseResultWord(action).value_or(LAUNCH_EXIT);
    *line += std::string(" -> ") + ResultWord(result);
    return result;
  }
  const std::optional<std::string> timeout = script_->Setting("progress_timeout_ms");
  // Setting leaves the value queued, so one line "progress_timeout_ms: 250" gives 250 ms for later
  // windows too. -1 stands for a missing setting and can't come from the script, as ValueFits
  // admits only digits.
  const std::chrono::milliseconds limit(timeout ? std::stol(*timeout) : -1);
  if (!latch_.WaitForHide(limit)) {
    *line += " -> exit timeout=1";
    return LAUNCH_EXIT;
  }
  *line += " -> success";
  return LAUNCH_SUCCESS;
}

void ScriptedGui::HideProgress() {
  Guarded([&] {
    // Written first, so it always comes before the ShowProgress line it ends.
    record_->Write("HideProgress");
    latch_.Hide();
  });
}

void ScriptedGui::SetRestartRequired(int required) {
  Guarded([&] { record_->Write("SetRestartRequired value=" + std::to_string(required)); });
}

void ScriptedGui::SetProgressText(const char* text) {
  Guarded([&] { record_->Write("SetProgressText text=" + Quote(Text(text))); });
}

void ScriptedGui::SetProgressFraction(float fraction) {
  Guarded([&] {
    // %g writes up to six significant digits, so 0.25 stays 0.25 and one third becomes 0.333333;
    // 32 bytes also leave room for sign and exponent.
    char value[32];
    std::snprintf(value, sizeof value, "%g", static_cast<double>(fraction));
    record_->Write(std::string("SetProgressFraction value=") + value);
  });
}

LaunchResult ScriptedGui::ShowOobTypeChoice(GuiExchangeBlock* block) {
  return Guarded(LAUNCH_FAIL, [&] {
    latch_.ForgetLatchedHide();
    if (block == nullptr) return LAUNCH_FAIL;
    std::string line = "ShowOobTypeChoice voice=" + Flag(block->oobVoice) +
                       " sms=" + Flag(block->oobSms) + " app=" + Flag(block->oobApp) +
                       " voiceDevices=" + DeviceList(block->voiceDevices) +
                       " smsDevices=" + DeviceList(block->smsDevices);
    const LaunchResult result = OobTypeChoice(block, &line);
    record_->Write(line);
    return result;
  });
}

// A scripted result leaves oob_type and device queued. A type that is taken takes the next device
// with it, so a script that names devices needs a device line for each choice, if only an empty
// one, or the names shift.
LaunchResult ScriptedGui::OobTypeChoice(GuiExchangeBlock* block, std::string* line) {
  if (const auto result = ScriptedResult(*script_, "oob_result")) {
    *line += std::string(" -> ") + ResultWord(*result);
    return *result;
  }
  const std::optional<std::string> type = script_->Take("oob_type");
  if (!type) {
    *line += " -> exit exhausted=1";
    return LAUNCH_EXIT;
  }
  const std::string device = script_->Take("device").value_or("");
  if (!CopyText(device, block->deviceName, BLOCK_TEXT_BYTES)) {
    *line += " -> fail tooLong=1";
    return LAUNCH_FAIL;
  }
  block->oobType = OobTypeNumber(*type);
  *line += " -> success oobType=" + std::to_string(block->oobType) + " deviceName=" + Quote(device);
  return LAUNCH_SUCCESS;
}

LaunchResult ScriptedGui::ShowOobCodeEntry(GuiExchangeBlock* block, bool retry) {
  return Guarded(LAUNCH_FAIL, [&] {
    latch_.ForgetLatchedHide();
    if (block == nullptr) return LAUNCH_FAIL;
    std::string line = "ShowOobCodeEntry retry=" + Flag(retry) +
                       " oobType=" + std::to_string(block->oobType) +
                       " deviceName=" + Quote(BlockText(block->deviceName));
    const LaunchResult result = OobCodeEntry(block, &line);
    record_->Write(line);
    return result;
  });
}

LaunchResult ScriptedGui::OobCodeEntry(GuiExchangeBlock* block, std::string* line) {
  if (const auto result = ScriptedResult(*script_, "code_result")) {
    *line += std::string(" -> ") + ResultWord(*result);
    return *result;
  }
  const std::optional<std::string> code = script_->Take("code");
  if (!code || !CopyText(*code, block->oobCode, BLOCK_TEXT_BYTES)) {
    *line += code ? " -> fail tooLong=1" : " -> exit exhausted=1";
    return code ? LAUNCH_FAIL : LAUNCH_EXIT;
  }
  // The code is a secret: its length is enough to check what was typed.
  *line += " -> success code=" + Secret(*code);
  return LAUNCH_SUCCESS;
}

LaunchResult ScriptedGui::ShowErrorDialog(const char* message, int serverEnvironment, int errorCode,
                                          const char* detail, bool clientUpdated) {
  return Guarded(LAUNCH_EXIT, [&] {
    latch_.ForgetLatchedHide();
    std::string line = "ShowErrorDialog message=" + Quote(Text(message)) +
                       " environment=" + std::to_string(serverEnvironment) +
                       " errorCode=" + std::to_string(errorCode) +
                       " detail=" + Quote(Text(detail)) + " clientUpdated=" + Flag(clientUpdated);
    const std::optional<std::string> word = script_->Take("error_result");
    // Success is returned like the other words here, since this dialog has no further answers to
    // take; without a word the result is exit.
    const LaunchResult result = word ? ParseResultWord(*word).value_or(LAUNCH_EXIT) : LAUNCH_EXIT;
    line += std::string(" -> ") + ResultWord(result) + (word ? "" : " exhausted=1");
    record_->Write(line);
    return result;
  });
}

// A null or zero-sized buffer returns false with no line written and no answer taken. Otherwise
// the buffer is emptied first, so a missing or empty answer leaves an empty string.
bool ScriptedGui::ChooseSaveFile(const char* suggestedName, char* path, int pathSize) {
  if (path == nullptr || pathSize <= 0) return false;
  path[0] = '\0';
  return Guarded(false, [&] {
    latch_.ForgetLatchedHide();
    std::string line = "ChooseSaveFile suggestedName=" + Quote(Text(suggestedName)) +
                       " pathSize=" + std::to_string(pathSize);
    const bool chosen = ChoosePath("save_path", path, pathSize, &line);
    record_->Write(line);
    return chosen;
  });
}

bool ScriptedGui::ChooseOpenFile(const char* typeFilter, char* path, int pathSize) {
  if (path == nullptr || pathSize <= 0) return false;
  path[0] = '\0';
  return Guarded(false, [&] {
    latch_.ForgetLatchedHide();
    std::string line = "ChooseOpenFile typeFilter=" + Quote(Text(typeFilter)) +
                       " pathSize=" + std::to_string(pathSize);
    const bool chosen = ChoosePath("open_path", path, pathSize, &line);
    record_->Write(line);
    return chosen;
  });
}

// The line tells the false outcomes apart: plain false is an empty answer, exhausted=1 a missing
// one, tooLong=1 one that didn't fit.
bool ScriptedGui::ChoosePath(const std::string& key, char* path, int pathSize, std::string* line) {
  const std::optional<std::string> chosen = script_->Take(key);
  if (!chosen || chosen->empty()) {
    *line += chosen ? " -> false" : " -> false exhausted=1";
    return false;
  }
  if (!CopyText(*chosen, path, static_cast<size_t>(pathSize))) {
    *line += " -> false tooLong=1";
    return false;
  }
  *line += " -> true path=" + Quote(*chosen);
  return true;
}

bool ScriptedGui::AskProxyCredentials(char* user, int userSize, char* password, int passwordSize) {
  if (user == nullptr || password == nullptr || userSize <= 0 || passwordSize <= 0) return false;
  user[0] = '\0';
  password[0] = '\0';
  return Guarded(false, [&] {
    std::string line = "AskProxyCredentials userSize=" + std::to_string(userSize) +
                       " passwordSize=" + std::to_string(passwordSize);
    const bool given = Credentials(user, userSize, password, passwordSize, &line);
    // Credentials may have filled user before the password proved too long; clearing both keeps
    // half a pair from reaching the caller.
    if (!given) {
      user[0] = '\0';
      password[0] = '\0';
    }
    record_->Write(line);
    return given;
  });
}

bool ScriptedGui::Credentials(char* user, int userSize, char* password, int passwordSize,
                              std::string* line) {
  const std::optional<std::string> name = script_->Take("proxy_user");
  if (!name) {
    *line += " -> false exhausted=1";
    return false;
  }
  // This comes before the check for an empty name, so a cancelled prompt uses up its password too.
  // With users "" and bob and passwords "" and pw, the first call is false and the second gets bob
  // with pw.
  const std::string secret = script_->Take("proxy_password").value_or("");  // taken in pairs
  if (name->empty()) {
    *line += " -> false";
    return false;
  }
  if (!CopyText(*name, user, static_cast<size_t>(userSize)) ||
      !CopyText(secret, password, static_cast<size_t>(passwordSize))) {
    *line += " -> false tooLong=1";
    return false;
  }
  *line += " -> true user=" + Quote(*name) + " password=" + Secret(secret);
  return true;
}

// Takes no answer, so the script needs no line for this dialog.
void ScriptedGui::ShowUpdateAvailable(const char* appName, const char* offeredVersion,
                                      const char* ownVersion, const char* notesPath) {
  Guarded([&] {
    latch_.ForgetLatchedHide();
    record_->Write("ShowUpdateAvailable appName=" + Quote(Text(appName)) + " offeredVersion=" +
                   Quote(Text(offeredVersion)) + " ownVersion=" + Quote(Text(ownVersion)) +
                   " notesPath=" + Quote(Text(notesPath)));
  });
}

void ScriptedGui::ShowInfo(const char* title, const char* text, int flags) {
  Guarded([&] {
    latch_.ForgetLatchedHide();
    record_->Write("ShowInfo title=" + Quote(Text(title)) + " text=" + Quote(Text(text)) +
                   " flags=" + std::to_string(flags));
  });
}
