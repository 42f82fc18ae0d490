// A small host that loads a GUI module and calls it the way bqcli does, for the module tests.
// It is built against include/bq/ClientGui.h and dlopen alone.
//
//   gui_host <module.so> <result-file> <command>...
//
// Commands, run in order on the main thread:
//   login                 ShowLogin
//   login-updates         ShowLogin with update checks on; the module's onUpdates callback
//                         answers through ShowInfo, as bqcli's update check does
//   login-offers          the same, but the callback offers release 1.1.4 through
//                         ShowUpdateAvailable (the release notes file ./.notes)
//   code                  ShowOobCodeEntry (no retry)
//   oob                   ShowOobTypeChoice with voice, text message and app offered
//   error                 ShowErrorDialog with a server reason holding escape sequences
//   save:<name>           ChooseSaveFile with the suggested name
//   open:<filter>         ChooseOpenFile with the type filter
//   progress:<fifo>       ShowProgress; another thread sets the status, then hides the window
//                         once a line can be read from the named pipe
//   progress-proxy:<fifo> the same, with AskProxyCredentials from that thread first
//   update[:<notes>]      ShowUpdateAvailable (the release notes file, default ./.notes)
//   info                  ShowInfo
//   notice                ShowInfo with flags 1 (not waited for)
// Each command appends one result line to result-file (and writes it to standard output as a
// log line would be); "done" follows the last one.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bq/ClientGui.h"

namespace {

const char* ResultName(LaunchResult result) {
  static const char* const NAMES[] = {"fail", "success", "exit", "startover", "error", "resendoob"};
  return result >= 0 && result <= 5 ? NAMES[result] : "unknown";
}

class Results {
 public:
  explicit Results(const char* path) : file_(path, std::ios::app) {}
  // Callbacks of the module add lines from its threads too.
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_ << line << std::endl;
    std::printf("LOG: %s\n", line.c_str());
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;  // guards file_ and standard output
  std::ofstream file_;
};

// What the module's callbacks reach through the block's main pointer.
struct CallbackContext {
  ClientGui* gui;
  Results* results;
  bool offersRelease = false;
};

void OnUpdates(void* main) {
  auto* context = static_cast<CallbackContext*>(main);
  context->results->Add("Callback onUpdates");
  if (context->offersRelease) {
    context->gui->ShowUpdateAvailable("Brisolt Client.eng", "1.1.4", "1.1.3.6", "./.notes");
  } else {
    context->gui->ShowInfo("Software Update", "You have the latest version.", 0);
  }
  context->results->Add("Callback onUpdates -> returned");
}

// The block as bqcli fills it: every ...Ptr field points at its field.
struct Block {
  GuiExchangeBlock block = {};
  std::vector<std::string> voice = {"home phone"};
  std::vector<std::string> sms = {"phone-a", "phone-b"};

  Block() {
    GuiExchangeBlock& b = block;
    b.userNamePtr = b.userName;
    b.spareTextPtr = b.spareText;
    b.inviteCodePtr = b.inviteCode;
    b.oobCodePtr = b.oobCode;
    b.deviceNamePtr = b.deviceName;
    b.serverEnvironment = 1;
    b.serverEnvironmentPtr = &b.serverEnvironment;
    b.oobTypePtr = &b.oobType;
    b.idleTimeoutPtr = &b.idleTimeout;
    b.errorPendingPtr = &b.errorPending;
    b.oobVoicePtr = &b.oobVoice;
    b.oobSmsPtr = &b.oobSms;
    b.oobAppPtr = &b.oobApp;
    b.rememberPtr = &b.remember;
    b.guiOptionPtr = &b.guiOption;
    b.voiceDevices = &voice;
    b.smsDevices = &sms;
    b.voiceDevicesPtr = &b.voiceDevices;
    b.smsDevicesPtr = &b.smsDevices;
  }
};

// Blocks until the test writes a line into the named pipe.
void AwaitSignal(const std::string& fifo) {
  const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char byte;
  while (read(fd, &byte, 1) > 0 && byte != '\n') {
  }
  close(fd);
}

void RunProgress(ClientGui* gui, GuiExchangeBlock* block, const std::string& fifo, bool askProxy,
                 Results* results) {
  std::thread connection([&] {
    if (askProxy) {
      gui->SetProgressFraction(0.25f);
      gui->SetProgressText("Connecting to the proxy.\r\n");
      char user[256];
      char password[256];
      const bool given = gui->AskProxyCredentials(user, sizeof user, password, sizeof password);
      results->Add(std::string("AskProxyCredentials -> ") + (given ? "true" : "false") +
                   " user=" + user + " password=" + password);
    } else {
      gui->SetProgressFraction(1.0f / 9);
      gui->SetProgressText("Establishing secure session with server.\r\n");
    }
    gui->SetProgressFraction(0.5f);
    gui->SetProgressText("Checking file manifest.\r\n");
    AwaitSignal(fifo);
    gui->HideProgress();
  });
  const LaunchResult result = gui->ShowProgress(block);
  connection.join();
  results->Add(std::string("ShowProgress -> ") + ResultName(result));
}

void Run(ClientGui* gui, const std::string& command, Block* state, Results* results) {
  GuiExchangeBlock* block = &state->block;
  const size_t colon = command.find(':');
  const std::string verb = command.substr(0, colon);
  const std::string argument = colon == std::string::npos ? "" : command.substr(colon + 1);
  if (verb == "login" || verb == "login-updates" || verb == "login-offers") {
    const bool checks = verb != "login";
    block->updateChecksOn = checks;
    block->onUpdates = checks ? OnUpdates : nullptr;
    static_cast<CallbackContext*>(block->main)->offersRelease = verb == "login-offers";
    const LaunchResult result = gui->ShowLogin(block);
    results->Add(std::string("ShowLogin -> ") + ResultName(result) +
                 " userName=" + block->userName);
  } else if (verb == "code") {
    const LaunchResult result = gui->ShowOobCodeEntry(block, false);
    results->Add(std::string("ShowOobCodeEntry -> ") + ResultName(result) +
                 " code=" + block->oobCode);
  } else if (verb == "oob") {
    block->oobVoice = block->oobSms = block->oobApp = true;
    const LaunchResult result = gui->ShowOobTypeChoice(block);
    results->Add(std::string("ShowOobTypeChoice -> ") + ResultName(result) +
                 " oobType=" + std::to_string(block->oobType) + " deviceName=" + block->deviceName);
  } else if (verb == "error") {
    const LaunchResult result = gui->ShowErrorDialog("Authentication failed. (2)", 1, 2,
                                                     "Reason: \x1b[31mred\x1b[0m", false);
    results->Add(std::string("ShowErrorDialog -> ") + ResultName(result));
  } else if (verb == "save" || verb == "open") {
    char path[256] = "untouched";  // a module clears it when nothing was chosen
    const bool chosen = verb == "save" ? gui->ChooseSaveFile(argument.c_str(), path, sizeof path)
                                       : gui->ChooseOpenFile(argument.c_str(), path, sizeof path);
    results->Add((verb == "save" ? "ChooseSaveFile -> " : "ChooseOpenFile -> ") +
                 std::string(chosen ? "true" : "false") + " path=" + path);
  } else if (verb == "progress" || verb == "progress-proxy") {
    RunProgress(gui, block, argument, verb == "progress-proxy", results);
  } else if (verb == "update") {
    const std::string notes = argument.empty() ? "./.notes" : argument;
    gui->ShowUpdateAvailable("Brisolt Client.eng", "1.1.4", "1.1.3.6", notes.c_str());
    results->Add("ShowUpdateAvailable");
  } else if (verb == "info") {
    gui->ShowInfo("Software Update", "You have the latest version.", 0);
    results->Add("ShowInfo");
  } else if (verb == "notice") {
    gui->ShowInfo("Notice", "Something finished.", 1);
    results->Add("ShowInfo notice returned");
  } else {
    results->Add("unknown command " + command);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <module.so> <result-file> <command>...\n", argv[0]);
    return 2;
  }
  Results results(argv[2]);
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    results.Add(std::string("dlopen failed: ") + dlerror());
    return 1;
  }
  const auto create = reinterpret_cast<CreateClientGUIFunction>(dlsym(library, "CreateClientGUI"));
  const auto destroy =
      reinterpret_cast<DestroyClientGUIFunction>(dlsym(library, "DestroyClientGUI"));
  if (create == nullptr || destroy == nullptr) {
    results.Add("entry points missing");
    dlclose(library);
    return 1;
  }
  ClientGui* gui = create();
  if (gui == nullptr) {
    results.Add("CreateClientGUI returned null");
    dlclose(library);
    return 1;
  }
  Block block;
  CallbackContext context{gui, &results};
  block.block.main = &context;
  gui->Initialize(&block.block);
  for (int i = 3; i < argc; ++i) Run(gui, argv[i], &block, &results);
  gui->Deactivate();
  destroy(gui);
  dlclose(library);
  results.Add("done");
  return 0;
}
