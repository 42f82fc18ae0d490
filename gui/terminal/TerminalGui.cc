/*
 * Runs the sign-in, one-time code, file, error and progress dialogs as text on one terminal that
 * several threads may ask for. A dialog takes a Lease, checks cancelled_ and then talks through
 * Term(). stateMutex_ guards the busy flag, the progress values and the pending credentials
 * request; stateChanged_ tells waiting threads about changes, while a byte in the wake pipe
 * interrupts a wait for keys. A proxy prompt needed while progress is shown is handed to the
 * progress loop, which already holds the terminal. Deactivate sets the cancel flag and then waits
 * for the terminal to come free.
 */
#include "gui/terminal/TerminalGui.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "BuildConfig.h"
#include "gui/common/ModuleCall.h"
#include "gui/terminal/ProgressBar.h"
#include "gui/terminal/SavePath.h"
#include "gui/terminal/UserFolders.h"
#include "gui/terminal/VisibleText.h"

namespace {

// Longest path the person may type before it is checked against the caller's buffer.
constexpr size_t TYPED_PATH_MAX_BYTES = 4095;
constexpr size_t CHOICE_MAX_BYTES = 16;
// Taken from userName but also used as an index into deviceName and as the limit for oobCode, so
// those fields must be at least as large.
constexpr size_t BLOCK_TEXT_MAX_BYTES = sizeof(GuiExchangeBlock::userName) - 1;
constexpr int OOB_VOICE = 1;
constexpr int OOB_SMS = 2;
constexpr int OOB_APP = 3;

// Strips spaces and tabs at both ends and keeps those inside: for "  a b ", begin is 2 and end is
// 4, which gives the three bytes "a b". Text of blanks alone becomes empty.
std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

std::string EnvironmentNote(int serverEnvironment) {
  switch (serverEnvironment) {
    case 2:
      return "Server environment: development\n";
    case 3:
      return "Server environment: quality assurance\n";
    case 4:
      return "Server environment: staging\n";
    default:
      return std::string();
  }
}

bool IsDirectory(const std::string& path) {
  struct stat info = {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// lstat does not follow links, so a dangling symbolic link also counts as existing and leads to
// the replace question.
bool Exists(const std::string& path) {
  struct stat info = {};
  return lstat(path.c_str(), &info) == 0;
}

// stat follows links, so a link to a regular file passes, while folders, pipes and devices are
// refused even when readable.
bool IsReadableFile(const std::string& path) {
  struct stat info = {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), R_OK) == 0;
}

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".", so the result can be passed to
// IsDirectory in each case.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads a line, asking again while it is longer than maxBytes.
Terminal::Input Ask(Terminal& terminal, const std::string& prompt, bool echo, size_t maxBytes) {
  for (;;) {
    Terminal::Input input = terminal.ReadLine(prompt, echo, maxBytes);
    // On a real terminal the limit is kept while typing; this check matters for input read as
    // lines, which can be longer.
    if (input.end != Terminal::End::LINE || input.text.size() <= maxBytes) return input;
    terminal.Write("That is too long (at most " + std::to_string(maxBytes) + " bytes).\n");
  }
}

bool Left(const Terminal::Input& input) { return input.end != Terminal::End::LINE; }

// Shows a numbered list and reads a choice: its index, or -1 when the person left.
int ChooseFromList(Terminal& terminal, const std::string& question,
                   const std::vector<std::string>& items) {
  std::string list = question + "\n";
  for (size_t i = 0; i < items.size(); ++i) {
    list += "  " + std::to_string(i + 1) + ") " + items[i] + "\n";
  }
  terminal.Write(list);
  const std::string prompt = "Choose 1-" + std::to_string(items.size()) + ": ";
  for (;;) {
    const Terminal::Input input = Ask(terminal, prompt, /*echo=*/true, CHOICE_MAX_BYTES);
    if (Left(input)) return -1;
    const std::string answer = Trim(input.text);
    // Digits alone and at most five of them keep std::stoul from throwing on bad or huge input.
    // "007" is accepted as 7 and gives index 6 if the list is long enough.
    if (!answer.empty() && answer.find_first_not_of("0123456789") == std::string::npos &&
        answer.size() < 6) {
      const size_t number = std::stoul(answer);
      if (number >= 1 && number <= items.size()) return static_cast<int>(number - 1);
    }
    terminal.Write("Type a number from 1 to " + std::to_string(items.size()) + ".\n");
  }
}

std::vector<std::string> DeviceList(const std::vector<std::string>* devices) {
  return devices != nullptr ? *devices : std::vector<std::string>();
}

}  // namespace

// Holds the terminal for one dialog; waits while another dialog holds it.
class TerminalGui::Lease {
 public:
  explicit Lease(TerminalGui& gui, bool alreadyTaken = false) : gui_(gui) {
    // The caller has already set terminalBusy_ under the mutex; waiting here would wait for
    // itself. The destructor gives the terminal back in both cases.
    if (alreadyTaken) return;
    std::unique_lock<std::mutex> lock(gui_.stateMutex_);
    gui_.stateChanged_.wait(lock, [this] { return !gui_.terminalBusy_; });
    gui_.terminalBusy_ = true;
  }
  ~Lease() {
    {
      std::lock_guard<std::mutex> lock(gui_.stateMutex_);
      gui_.terminalBusy_ = false;
    }
    gui_.stateChanged_.notify_all();
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

 private:
  TerminalGui& gui_;
};

// A credentials prompt another thread asks the progress loop to show; it lives on the asking
// thread's stack until done.
struct TerminalGui::CredentialsRequest {
  // The buffers belong to the thread that asks, and both sizes include the terminating NUL.
  char* user;
  int userSize;
  char* password;
  int passwordSize;
  // Once this is true the asking thread may no longer withdraw; it has to wait for done, because
  // the loop writes through the pointers above.
  bool taken = false;  // the progress loop shows it
  bool done = false;
  bool accepted = false;
};

TerminalGui::TerminalGui(TerminalFactory openTerminal) : openTerminal_(std::move(openTerminal)) {
  int fds[2];
  // Both ends are non-blocking: Wake must not stall on a full pipe, and the draining loops rely on
  // read failing when the pipe is empty.
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
  }
  // Without the pipe the waits fall back to looking at the state every 100 ms.
}

TerminalGui::~TerminalGui() {
  // This must come before the closes, because the terminal polls wakeRead_ until Deactivate
  // destroys it.
  Deactivate();
  if (wakeRead_ >= 0) close(wakeRead_);
  if (wakeWrite_ >= 0) close(wakeWrite_);
}

// Opens the terminal on first use. terminal_ has no lock of its own, so the calling thread must
// hold the terminal through a Lease. A factory that is unset or returns null leads to the
// controlling terminal.
Terminal& TerminalGui::Term() {
  if (!terminal_) {
    terminal_ = openTerminal_ ? openTerminal_() : nullptr;
    if (!terminal_) terminal_ = Terminal::OpenControlling();
    terminal_->WatchCancel(wakeRead_, &cancelled_);
  }
  return *terminal_;
}

void TerminalGui::Wake() {
  if (wakeWrite_ < 0) return;
  const char byte = 1;
  // A full pipe already holds a wake-up; nothing is lost by dropping this one.
  [[maybe_unused]] const ssize_t ignored = write(wakeWrite_, &byte, 1);
}

void TerminalGui::Initialize(GuiExchangeBlock*) {}

void TerminalGui::Deactivate() {
  Guarded([&] {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      // Set under the mutex so that a thread which has just tested its wait condition cannot miss
      // the notification that follows.
      cancelled_ = true;
    }
    stateChanged_.notify_all();
    Wake();
    Lease lease(*this);  // every prompt has seen the cancel and given the terminal back
    // Dialogs that get their lease later find cancelled_ set and return before Term() could open
    // the terminal again.
    terminal_.reset();
  });
}

LaunchResult TerminalGui::ShowLogin(GuiExchangeBlock* block) {
  return Guarded(LAUNCH_FAIL, [&] {
    latch_.ForgetLatchedHide();
    Lease lease(*this);
    // Tested after the lease, because the wait for another dialog can be long and a cancel may
    // arrive during it.
    if (cancelled_ || block == nullptr) return LAUNCH_EXIT;
    return Login(block);
  });
}

LaunchResult TerminalGui::Login(GuiExchangeBlock* block) {
  Terminal& terminal = Term();
  // Forces a terminator so that building the string below cannot run past the array.
  block->userName[BLOCK_TEXT_MAX_BYTES] = '\0';
  const std::string saved(block->userName);
  // Keeps what stands before the first ';': "ann;x" gives "ann". Without one, find returns npos
  // and the whole text is kept.
  const std::string lastName = saved.substr(0, saved.find(';'));
  terminal.Write("\nSign in to Brisolt\n" + EnvironmentNote(block->serverEnvironment));
  const std::string prompt =
      lastName.empty() ? "User name: " : "User name [" + VisibleText(lastName) + "]: ";
  for (;;) {
    const Terminal::Input input = Ask(terminal, prompt, /*echo=*/true, BLOCK_TEXT_MAX_BYTES);
    if (Left(input)) return LAUNCH_EXIT;
    std::string name = Trim(input.text);
    // An empty line accepts the name offered in brackets; if there was none, the question comes
    // again.
    if (name.empty()) name = lastName;
    if (name.empty()) continue;
    CopyText(name, block->userName, sizeof block->userName);
    return LAUNCH_SUCCESS;
  }
}

LaunchResult TerminalGui::ShowProgress(GuiExchangeBlock*) {
  return Guarded(LAUNCH_FAIL, [&] {
    Lease lease(*this);
    if (cancelled_) return LAUNCH_EXIT;
    if (!latch_.Open()) return LAUNCH_SUCCESS;  // hidden before it could be shown
    // Marks the loop as running for AskProxyCredentials, whatever way it ends.
    struct Running {
      TerminalGui& gui;
      explicit Running(TerminalGui& g) : gui(g) { Set(true); }
      ~Running() {
        // Runs before the lease is released, since running is declared after lease. The
        // notification wakes a thread whose credentials request was not taken, so it can withdraw
        // it and ask on its own.
        Set(false);
        gui.latch_.Close();
      }
      void Set(bool on) {
        {
          std::lock_guard<std::mutex> lock(gui.stateMutex_);
          gui.progressActive_ = on;
        }
        gui.stateChanged_.notify_all();
      }
    } running(*this);
    return Progress();
  });
}

// Each turn draws, tests cancel, hide and credentials request in that order, and then sleeps until
// a key or a wake-up. The setters change state first and write the wake byte afterwards, so a
// change made during the tests ends the following wait at once.
LaunchResult TerminalGui::Progress() {
  Terminal& terminal = Term();
  Terminal::RawMode raw(terminal);
  size_t drawnColumns = 0;
  unsigned drawnVersion = 0;
  bool drawnOnce = false;
  std::string loggedStatus;
  const auto draw = [&](bool force) {
    std::string text;
    float fraction;
    unsigned version;
    {
      // The values are copied under the lock and drawn after it, so a slow terminal does not hold
      // up the threads that report progress.
      std::lock_guard<std::mutex> lock(stateMutex_);
      text = progressText_;
      fraction = progressFraction_;
      version = progressVersion_;
    }
    // Several wake-ups may arrive for one change, and the version number avoids drawing the same
    // state twice. A forced draw skips this test because the row itself is gone.
    if (drawnOnce && !force && version == drawnVersion) return;
    drawnOnce = true;
    drawnVersion = version;
    const std::string status = ProgressStatus(text);
    if (terminal.interactive()) {
      const std::string line = RenderProgressLine(fraction, status, terminal.Columns());
      terminal.Write(RedrawLine(line, drawnColumns));
      drawnColumns = TextColumns(line);
    } else if (!status.empty() && status != loggedStatus) {
      // Without a real terminal, a line is written when the status text changes; a new fraction
      // alone writes nothing, which keeps the log short.
      terminal.Write(RenderProgressLogLine(fraction, status) + "\n");
      loggedStatus = status;
    }
  };

  LaunchResult result = LAUNCH_SUCCESS;
  for (;;) {
    draw(false);
    if (cancelled_) {
      result = LAUNCH_EXIT;
      break;
    }
    if (latch_.HideRequested()) break;
    bool requested;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      requested = credentialsRequest_ != nullptr;
    }
    if (requested) {
      // The prompt takes the bar's row; the bar comes back below it.
      if (terminal.interactive()) terminal.Write(RedrawLine("", drawnColumns) + "\r");
      // The prompt moves to new rows, so there is no earlier bar left to cover when drawing
      // resumes.
      drawnColumns = 0;
      ServeCredentialsRequest();
      draw(true);
      continue;
    }
    if (terminal.WaitForLeaveOrWake()) {
      result = LAUNCH_EXIT;
      break;
    }
    char buffer[64];
    // Draining comes before the next look at the state. A byte written after this point stays in
    // the pipe and ends the next wait, so no update is lost.
    while (wakeRead_ >= 0 && read(wakeRead_, buffer, sizeof buffer) > 0) {
    }
  }
  // Text or a fraction set between the last draw and the hide request still gets shown here.
  draw(false);
  // Raw mode does not echo Ctrl-C, so the mark is written by hand; it also appears when the
  // dialogs are cancelled or the terminal hangs up.
  if (terminal.interactive()) terminal.Write(result == LAUNCH_EXIT ? " ^C\n" : "\n");
  return result;
}

void TerminalGui::ServeCredentialsRequest() {
  CredentialsRequest* request;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    request = credentialsRequest_;
    // The asking thread can withdraw after a cancel, between the loop's test and this lock.
    if (request == nullptr) return;
    // Emptying the slot and setting taken under one lock leaves no moment at which the asker could
    // withdraw a request that is being served.
    credentialsRequest_ = nullptr;
    request->taken = true;
  }
  // Runs without the mutex, as the person may take long to answer and the progress setters need
  // the lock meanwhile.
  const bool accepted = Guarded(false, [&] {
    return CredentialsPrompt(request->user, request->userSize, request->password,
                             request->passwordSize);
  });
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    request->accepted = accepted;
    // After the lock is released the asker may return and its stack frame is gone, so request must
    // not be touched below this block.
    request->done = true;
  }
  stateChanged_.notify_all();
}

void TerminalGui::HideProgress() {
  Guarded([&] {
    // The hide is recorded before the wake-up so that the woken loop finds it.
    latch_.Hide();
    Wake();
  });
}

void TerminalGui::SetRestartRequired(int required) { restartRequired_ = required != 0; }

void TerminalGui::SetProgressText(const char* text) {
  Guarded([&] {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      progressText_ = Text(text);
      // Raised under the same lock as the text, so the loop cannot pair the new version with the
      // old text.
      ++progressVersion_;
    }
    Wake();
  });
}

void TerminalGui::SetProgressFraction(float fraction) {
  Guarded([&] {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      progressFraction_ = fraction;
      ++progressVersion_;
    }
    Wake();
  });
}

LaunchResult TerminalGui::ShowOobTypeChoice(GuiExchangeBlock* block) {
  return Guarded(LAUNCH_FAIL, [&] {
    latch_.ForgetLatchedHide();
    Lease lease(*this);
    if (cancelled_ || block == nullptr) return LAUNCH_EXIT;
    return OobTypeChoice(block);
  });
}

LaunchResult TerminalGui::OobTypeChoice(GuiExchangeBlock* block) {
  Terminal& terminal = Term();
  struct Kind {
    int type;
    std::string name;
    std::string question;
    std::vector<std::string> devices;
  };
  std::vector<Kind> kinds;
  // The order of these blocks sets the numbers shown in the list. A null device list becomes an
  // empty one, which skips the device question.
  if (block->oobVoice) {
    kinds.push_back({OOB_VOICE, "Voice call", "Which phone should be called?",
                     DeviceList(block->voiceDevices)});
  }
  if (block->oobSms) {
    kinds.push_back({OOB_SMS, "Text message", "Which phone should get the text message?",
                     DeviceList(block->smsDevices)});
  }
  if (block->oobApp) kinds.push_back({OOB_APP, "Phone application", "", {}});
  if (kinds.empty()) {
    terminal.Write("\nA one-time code is needed, but the server offers no way to receive one.\n");
    return LAUNCH_FAIL;
  }

  terminal.Write("\nA one-time code is needed to finish signing in.\n");
  size_t kindIndex = 0;
  // With a single way to receive the code there is nothing to choose; kindIndex stays 0 and the
  // person is just told.
  if (kinds.size() > 1) {
    std::vector<std::string> names;
    for (const Kind& kind : kinds) names.push_back(kind.name);
    const int chosen = ChooseFromList(terminal, "How should the code reach you?", names);
    if (chosen < 0) return LAUNCH_EXIT;
    kindIndex = static_cast<size_t>(chosen);
  } else {
    terminal.Write("The code comes by " + kinds[0].name + ".\n");
  }
  const Kind& kind = kinds[kindIndex];

  std::string device;
  if (kind.devices.size() > 1) {
    std::vector<std::string> shown;
    for (const std::string& name : kind.devices) shown.push_back(VisibleText(name));
    const int chosen = ChooseFromList(terminal, kind.question, shown);
    if (chosen < 0) return LAUNCH_EXIT;
    // shown is built in the order of devices, so the index fits both. The block gets the unchanged
    // name, while the form from VisibleText is for display.
    device = kind.devices[static_cast<size_t>(chosen)];
  } else if (kind.devices.size() == 1) {
    device = kind.devices[0];
    terminal.Write("The code goes to " + VisibleText(device) + ".\n");
  }
  // With no devices this stores an empty name, replacing one from an earlier attempt. oobType is
  // set after the copy succeeds, so a name that is too long leaves it unchanged.
  if (!CopyText(device, block->deviceName, sizeof block->deviceName)) {
    terminal.Write("That device name is too long to be used.\n");
    return LAUNCH_FAIL;
  }
  block->oobType = kind.type;
  return LAUNCH_SUCCESS;
}

LaunchResult TerminalGui::ShowOobCodeEntry(GuiExchangeBlock* block, bool retry) {
  return Guarded(LAUNCH_FAIL, [&] {
    latch_.ForgetLatchedHide();
    Lease lease(*this);
    if (cancelled_ || block == nullptr) return LAUNCH_EXIT;
    return OobCodeEntry(block, retry);
  });
}

LaunchResult TerminalGui::OobCodeEntry(GuiExchangeBlock* block, bool retry) {
  Terminal& terminal = Term();
  block->deviceName[BLOCK_TEXT_MAX_BYTES] = '\0';
  const std::string device(block->deviceName);
  std::string intro = retry ? "\nThat code was not accepted. Please try again.\n" : "\n";
  intro += "Type the one-time code";
  if (!device.empty()) intro += " sent to " + VisibleText(device);
  intro += " (it is not shown as you type).\nAn empty line asks for a new code.\n";
  terminal.Write(intro);
  const Terminal::Input input =
      Ask(terminal, "One-time code: ", /*echo=*/false, BLOCK_TEXT_MAX_BYTES);
  if (Left(input)) return LAUNCH_EXIT;
  const std::string code = Trim(input.text);
  // A line of blanks counts as empty after Trim and also asks for a new code; leaving with Ctrl-C
  // or Ctrl-D returned above.
  if (code.empty()) {
    terminal.Write("A new code will be sent.\n");
    return LAUNCH_RESENDOOB;
  }
  CopyText(code, block->oobCode, sizeof block->oobCode);
  return LAUNCH_SUCCESS;
}

LaunchResult TerminalGui::ShowErrorDialog(const char* message, int serverEnvironment, int,
                                          const char* detail, bool clientUpdated) {
  // The fallback differs from the sign-in dialogs: when the error itself cannot be shown, the
  // result is to exit.
  return Guarded(LAUNCH_EXIT, [&] {
    latch_.ForgetLatchedHide();
    Lease lease(*this);
    if (cancelled_) return LAUNCH_EXIT;
    return ErrorDialog(Text(message), serverEnvironment, Text(detail), clientUpdated);
  });
}

LaunchResult TerminalGui::ErrorDialog(const std::string& message, int serverEnvironment,
                                      const std::string& detail, bool clientUpdated) {
  Terminal& terminal = Term();
  std::string text = "\nError: " + VisibleText(message) + "\n";
  if (!detail.empty()) text += VisibleText(detail) + "\n";
  text += EnvironmentNote(serverEnvironment);
  terminal.Write(text);
  if (clientUpdated || restartRequired_) {
    // The files on disk are newer than this process: only a fresh start helps.
    terminal.Write("The client must be started again.\n");
    // The answer is not looked at, as Enter and leaving both end in LAUNCH_EXIT.
    Ask(terminal, "Press Enter to quit: ", /*echo=*/true, CHOICE_MAX_BYTES);
    return LAUNCH_EXIT;
  }
  for (;;) {
    const Terminal::Input input =
        Ask(terminal, "Type r to try again or q to quit: ", /*echo=*/true, CHOICE_MAX_BYTES);
    if (Left(input)) return LAUNCH_EXIT;
    const std::string answer = Trim(input.text);
    // Answers match exactly: "R" works but "Retry" does not, and anything unknown brings the
    // question again.
    if (answer == "r" || answer == "R" || answer == "retry") return LAUNCH_STARTOVER;
    if (answer == "q" || answer == "Q" || answer == "quit") return LAUNCH_EXIT;
  }
}

bool TerminalGui::ChooseSaveFile(const char* suggestedName, char* path, int pathSize) {
  const std::string suggested = Text(suggestedName);
  return RunFileDialog(path, pathSize,
                       [&](const FilePlace& place) { return SaveFile(place, suggested); });
}

bool TerminalGui::ChooseOpenFile(const char* typeFilter, char* path, int pathSize) {
  const std::string filter = Text(typeFilter);
  return RunFileDialog(path, pathSize,
                       [&](const FilePlace& place) { return OpenFile(place, filter); });
}

// The steps both file dialogs open with: the caller's buffer is checked and cleared, the
// terminal leased, and the dialog told where it starts; its path goes into the buffer.
bool TerminalGui::RunFileDialog(char* path, int pathSize,
                                const std::function<std::string(const FilePlace&)>& dialog) {
  if (path == nullptr || pathSize <= 0) return false;
  // Cleared before anything can fail, so the caller finds an empty string whenever no path was
  // chosen.
  path[0] = '\0';
  return Guarded(false, [&] {
    latch_.ForgetLatchedHide();
    Lease lease(*this);
    if (cancelled_) return false;
    const std::string home = HomeFolder();
    // One byte is kept for the terminator: a pathSize of 256 allows paths of 255 bytes.
    const FilePlace place{Term(), static_cast<size_t>(pathSize) - 1, home, DownloadFolder(home)};
    const std::string chosen = dialog(place);
    // An empty path is how both dialogs report that the person cancelled.
    return !chosen.empty() && CopyText(chosen, path, static_cast<size_t>(pathSize));
  });
}

// Reads a path the person types at prompt, made absolute; empty when they typed nothing,
// false when they left.
bool TerminalGui::ReadTypedPath(const FilePlace& place, const std::string& prompt,
                                std::string* target) {
  const Terminal::Input input = Ask(place.terminal, prompt, /*echo=*/true, TYPED_PATH_MAX_BYTES);
  if (Left(input)) return false;
  *target = ResolveTypedPath(Trim(input.text), place.folder, place.home);
  return true;
}

// Whether target fits the caller's buffer; says so when it does not.
bool TerminalGui::Fits(const FilePlace& place, const std::string& target) {
  if (target.size() <= place.maxBytes) return true;
  place.terminal.Write("That path is too long (at most " + std::to_string(place.maxBytes) +
                       " bytes).\n");
  return false;
}

std::string TerminalGui::SaveFile(const FilePlace& place, const std::string& suggestedName) {
  Terminal& terminal = place.terminal;
  // Paths are built from this cleaned name; the suggested one is used for display alone, passed
  // through VisibleText.
  const std::string name = SafeSaveName(suggestedName);
  const std::string offered = JoinPath(place.folder, name);
  const bool offerFits = offered.size() <= place.maxBytes;

  std::string intro = "\nThe remote browser sends a file: \"" + VisibleText(suggestedName) + "\"\n";
  if (offerFits) {
    intro += "Press Enter to save it as " + VisibleText(offered) + ",\nor type another path";
  } else {
    intro += "Type the path to save it to";
  }
  intro += " (relative paths start in " + VisibleText(place.folder) + "). Ctrl-C cancels.\n";
  terminal.Write(intro);

  for (;;) {
    std::string target;
    if (!ReadTypedPath(place, "Save as: ", &target)) return "";
    // An empty line accepts the offer, so it means nothing when the offered path would not fit the
    // caller's buffer.
    if (target.empty() && !offerFits) continue;
    if (target.empty()) target = offered;
    // Naming a folder saves into it under the offered name. back() needs a non-empty target, which
    // the two lines above ensure.
    if (target.back() == '/' || IsDirectory(target)) target = JoinPath(target, name);
    // Checked after the file name was added, since that can push a path that fitted over the
    // limit.
    if (!Fits(place, target)) continue;
    const std::string parent = ParentOf(target);
    if (!IsDirectory(parent)) {
      terminal.Write("There is no folder " + VisibleText(parent) + ".\n");
      continue;
    }
    if (Exists(target)) {
      const Terminal::Input answer =
          Ask(terminal, VisibleText(target) + " already exists. Replace it? [y/N]: ",
              /*echo=*/true, CHOICE_MAX_BYTES);
      if (Left(answer)) return "";
      const std::string yes = Trim(answer.text);
      // Anything but a clear yes, an empty line included, goes back to the path question and does
      // not cancel the dialog.
      if (yes != "y" && yes != "Y" && yes != "yes") continue;
    }
    terminal.Write("Saving to " + VisibleText(target) + "\n");
    return target;
  }
}

// Returns the chosen path, or an empty string on cancel. The type filter is shown as a hint and
// not compared with the chosen file.
std::string TerminalGui::OpenFile(const FilePlace& place, const std::string& typeFilter) {
  Terminal& terminal = place.terminal;
  std::string intro = "\nThe remote browser asks for a file to upload";
  if (!typeFilter.empty()) intro += " (file types: " + VisibleText(typeFilter) + ")";
  intro += ".\nType its path (relative paths start in " + VisibleText(place.folder) +
           "); an empty line cancels.\n";
  terminal.Write(intro);
  for (;;) {
    std::string target;
    // The order matters: target is filled in when ReadTypedPath returns true, and then an empty
    // line cancels as leaving does.
    if (!ReadTypedPath(place, "File to upload: ", &target) || target.empty()) return "";
    if (!Fits(place, target)) continue;
    if (!IsReadableFile(target)) {
      terminal.Write("There is no readable file " + VisibleText(target) + ".\n");
      continue;
    }
    terminal.Write("Uploading " + VisibleText(target) + "\n");
    return target;
  }
}

bool TerminalGui::AskProxyCredentials(char* user, int userSize, char* password, int passwordSize) {
  // The user name needs room for one byte and the terminator; with a size of 1 the prompt would
  // allow zero bytes and ask for a name forever. A password may be empty, so 1 is enough there.
  if (user == nullptr || password == nullptr || userSize < 2 || passwordSize < 1) return false;
  user[0] = '\0';
  password[0] = '\0';
  return Guarded(false, [&] {
    CredentialsRequest request{user, userSize, password, passwordSize};
    std::unique_lock<std::mutex> lock(stateMutex_);
    // Each turn looks at the state afresh: hand the prompt to a running progress loop, claim a
    // free terminal, or sleep until something changes.
    for (;;) {
      if (cancelled_) return false;
      if (progressActive_ && credentialsRequest_ == nullptr) {
        // The progress loop owns the terminal: it shows the prompt for us.
        credentialsRequest_ = &request;
        lock.unlock();
        Wake();
        lock.lock();
        stateChanged_.wait(lock, [&] {
          // A taken request is waited for until done, even after a cancel, because the loop still
          // uses this stack frame. One not yet taken can be dropped when the window closes or the
          // dialogs are cancelled.
          return request.done || (!request.taken && (!progressActive_ || cancelled_));
        });
        if (request.done) return request.accepted;
        credentialsRequest_ = nullptr;  // the window closed first: ask on our own
        continue;
      }
      if (!terminalBusy_) break;
      stateChanged_.wait(lock);
    }
    // The mutex is still held from the test that ended the loop, so no other thread can claim the
    // terminal in between.
    terminalBusy_ = true;
    lock.unlock();
    // Takes over the claim made above and releases it on return. The mutex had to be unlocked
    // first, because the lease's destructor locks it.
    Lease lease(*this, /*alreadyTaken=*/true);
    return CredentialsPrompt(user, userSize, password, passwordSize);
  });
}

// Runs on the asking thread or on the progress loop's thread; either way that thread already holds
// the terminal.
bool TerminalGui::CredentialsPrompt(char* user, int userSize, char* password, int passwordSize) {
  Terminal& terminal = Term();
  terminal.Write("\nThe proxy server asks for a user name and password (Ctrl-C refuses).\n");
  std::string name;
  while (name.empty()) {
    const Terminal::Input input =
        Ask(terminal, "Proxy user name: ", /*echo=*/true, static_cast<size_t>(userSize) - 1);
    if (Left(input)) return false;
    name = Trim(input.text);
  }
  const Terminal::Input secret =
      Ask(terminal, "Proxy password: ", /*echo=*/false, static_cast<size_t>(passwordSize) - 1);
  if (Left(secret)) return false;
  // Nothing is copied until both answers are in, so a refusal leaves the buffers empty. The name
  // was trimmed, but the password is kept as typed, since blanks can belong to it.
  return CopyText(name, user, static_cast<size_t>(userSize)) &&
         CopyText(secret.text, password, static_cast<size_t>(passwordSize));
}

void TerminalGui::ShowUpdateAvailable(const char* appName, const char* offeredVersion,
                                      const char* ownVersion, const char* notesPath) {
  // Writes the notice and returns without waiting for a key; the lease just keeps it from landing
  // in the middle of another dialog.
  Guarded([&] {
    latch_.ForgetLatchedHide();
    Lease lease(*this);
    if (cancelled_) return;
    // The offered version comes from the update feed: shown like any outside text.
    Term().Write("\nUpdate available: " + VisibleText(Text(appName)) + " version " +
                 VisibleText(Text(offeredVersion)) + " (this is " + VisibleText(Text(ownVersion)) +
                 ").\nDownload it from " + BQ_DOWNLOAD_PAGE + "\nRelease notes saved in " +
                 VisibleText(Text(notesPath)) + "\n");
  });
}

void TerminalGui::ShowInfo(const char* title, const char* text, int) {
  Guarded([&] {
    latch_.ForgetLatchedHide();
    Lease lease(*this);
    if (cancelled_) return;
    // Title and text both pass through VisibleText, because Terminal::Write sends its bytes
    // unchanged.
    Term().Write("\n" + VisibleText(Text(title)) + ": " + VisibleText(Text(text)) + "\n");
  });
}
