// The interface between bqcli and its GUI module, screens.so: every window the client shows.
//
// A module is a shared library that exports CreateClientGUI and DestroyClientGUI (below) and
// implements ClientGui. It is built against this header alone, with the Itanium C++ ABI of
// x86-64 Linux and the same C++ standard library as bqcli (GuiExchangeBlock holds pointers to
// std::vector<std::string>). The layout of every type here is fixed: fields and virtual
// operations are never reordered, added or removed.
//
// Threads. bqcli calls every operation on its main thread, with these exceptions:
//   - SetProgressText, SetProgressFraction, HideProgress and AskProxyCredentials may be called
//     from other threads at any time, in particular while ShowProgress runs on the main thread
//     (a connection thread reports its progress, hides the window when it is done, and asks for
//     proxy credentials when the proxy wants them);
//   - ShowUpdateAvailable and ShowInfo may be called on the thread on which the module calls
//     onUpdates or onGuiEvent (the update check they start runs on the caller's thread).
//
// Progress window. ShowProgress shows the window and returns when it closes. HideProgress
// closes it from any thread; ShowProgress then returns LAUNCH_SUCCESS. HideProgress latches:
// a HideProgress that arrives while no progress window is shown makes the next ShowProgress
// return LAUNCH_SUCCESS at once (a fast failure can hide the window before the main thread has
// shown it). A latched hide is forgotten as soon as the main thread shows any other window
// (ShowLogin, ShowOobTypeChoice, ShowOobCodeEntry, ShowErrorDialog, ChooseSaveFile,
// ChooseOpenFile, ShowUpdateAvailable, ShowInfo), so that a stale hide from a failed attempt
// cannot close the progress window of the next login.
//
// Exceptions never leave an operation or an entry point.
#ifndef BQCLI_BQ_CLIENT_GUI_H_
#define BQCLI_BQ_CLIENT_GUI_H_

#include <cstdint>
#include <string>
#include <vector>

// The result of a run, of the launch steps and of the dialogs.
enum LaunchResult : int32_t {
  LAUNCH_FAIL = 0,
  LAUNCH_SUCCESS = 1,
  LAUNCH_EXIT = 2,
  LAUNCH_STARTOVER = 3,
  LAUNCH_ERROR = 4,
  LAUNCH_RESENDOOB = 5,
};

// The record bqcli and the module exchange. It belongs to bqcli and lives as long as the run's
// application object, so a module may keep the address Initialize gave it until Deactivate has
// returned. bqcli refills the block before each dialog call that takes it and, after ShowLogin,
// ShowProgress, ShowOobTypeChoice and ShowOobCodeEntry, reads back the five texts, oobType,
// idleTimeout and remember. Each ...Ptr field holds the address of the field of the same name
// in this same block, so a module may read and write either way. Texts are zero-terminated and
// at most 255 bytes long.
struct GuiExchangeBlock {
  // The user name field holds the saved user names, newest first, separated by ";" (empty when
  // none are saved); the login dialog writes the one user name the person chose.
  char userName[256];
  char spareText[256];   // carried through, never read by bqcli
  char inviteCode[256];  // optional; bqcli sends it when it is longer than 1 byte
  char oobCode[256];     // the one-time code typed in ShowOobCodeEntry
  char deviceName[256];  // the device chosen in ShowOobTypeChoice
  char *userNamePtr, *spareTextPtr, *inviteCodePtr, *oobCodePtr, *deviceNamePtr;
  // 1 production, 2 development, 3 quality assurance, 4 staging.
  int32_t serverEnvironment;
  // The kind of one-time code chosen: 0 none, 1 voice call, 2 text message, 3 phone app.
  int32_t oobType;
  int32_t *serverEnvironmentPtr, *oobTypePtr;
  // idleTimeout: the last session ended by the idle timeout. errorPending: an error waits to be
  // shown. oobVoice, oobSms, oobApp: the kinds of one-time code the server offers. remember:
  // remember the user name. guiOption: the launch option handed to the module unchanged.
  bool idleTimeout, errorPending, oobVoice, oobSms, oobApp, remember, guiOption;
  bool *idleTimeoutPtr, *errorPendingPtr, *oobVoicePtr, *oobSmsPtr, *oobAppPtr, *rememberPtr,
      *guiOptionPtr;
  // The device names offered for voice calls and text messages, in the server's order. Owned
  // by bqcli, valid during the dialog call; a module reads them and never changes them. Either
  // may be null, which reads as an empty list.
  std::vector<std::string>*voiceDevices, *smsDevices;
  std::vector<std::string>**voiceDevicesPtr, **smsDevicesPtr;
  // Callbacks into bqcli, each called with `main` as its first argument, from any thread the
  // module chooses, until Deactivate. onUpdates runs the update check and shows its result
  // through ShowUpdateAvailable or ShowInfo. onGuiEvent: event 101 does the same (`data` is
  // unused: pass null); event 105 forgets the saved user name `data` points to (a
  // zero-terminated text, read during the call), or every saved name when `data` is null;
  // other events are ignored.
  void (*onUpdates)(void* main);
  void (*onGuiEvent)(void* main, int event, void* data);
  void* main;
  // Update checks are on: a module may offer the user a "check for updates" action.
  bool updateChecksOn;
};

// The windows of bqcli. Every operation is pure virtual; the Reserved ones are never called
// and are implemented as empty operations.
class ClientGui {
 public:
  // Release a module's object only through its DestroyClientGUI, never with delete.
  virtual ~ClientGui() = default;

  // Called once, on the main thread, before any other operation. The block stays valid until
  // Deactivate returns (see GuiExchangeBlock).
  virtual void Initialize(GuiExchangeBlock* block) = 0;
  virtual void Reserved1() = 0;
  // Ends the module's work for this run: closes what is shown and releases the terminal or
  // display. Returns only after every callback the module started into bqcli (onUpdates,
  // onGuiEvent, on any thread) has returned; afterwards the module makes no further callback.
  // bqcli holds no lock that a callback takes while it calls Deactivate. May be called more
  // than once; later calls do nothing.
  virtual void Deactivate() = 0;
  // The save dialog for a file the remote browser downloads. suggestedName comes from the
  // server. On true, path holds the zero-terminated path to write (at most pathSize - 1 bytes);
  // on false (cancelled) path holds an empty text.
  virtual bool ChooseSaveFile(const char* suggestedName, char* path, int pathSize) = 0;
  // The open dialog for a file to upload; typeFilter (from the server) describes the file
  // types wanted. Results as for ChooseSaveFile.
  virtual bool ChooseOpenFile(const char* typeFilter, char* path, int pathSize) = 0;
  // The login dialog. On LAUNCH_SUCCESS the block's userName holds the chosen user name (and
  // inviteCode and remember what the person gave). LAUNCH_EXIT quits, LAUNCH_STARTOVER starts
  // the login again.
  virtual LaunchResult ShowLogin(GuiExchangeBlock* block) = 0;
  // Shows the start-up progress window and returns when it closes: LAUNCH_SUCCESS when
  // HideProgress closed it (or a latched hide, see above), LAUNCH_EXIT when the person closed
  // it. The block's fields are read when the window opens.
  virtual LaunchResult ShowProgress(GuiExchangeBlock* block) = 0;
  // Closes the progress window; any thread. See the latching rule above.
  virtual void HideProgress() = 0;
  // The client must be restarted (its files were replaced); the value is 1.
  virtual void SetRestartRequired(int required) = 0;
  // The status text of the progress window, usually ending in "\r\n"; any thread. The text is
  // copied; it is kept for a window opened later.
  virtual void SetProgressText(const char* text) = 0;
  // The progress from 0 to 1 (mostly ninths); any thread.
  virtual void SetProgressFraction(float fraction) = 0;
  // The choice of the one-time code's kind and device among those the block offers (oobVoice,
  // oobSms, oobApp, voiceDevices, smsDevices). On LAUNCH_SUCCESS, oobType and deviceName hold
  // the choice (deviceName empty for the phone app).
  virtual LaunchResult ShowOobTypeChoice(GuiExchangeBlock* block) = 0;
  // The entry of the one-time code; retry is set when the server refused the previous code.
  // LAUNCH_SUCCESS: oobCode holds the code. LAUNCH_RESENDOOB: the person asks for a new code.
  virtual LaunchResult ShowOobCodeEntry(GuiExchangeBlock* block, bool retry) = 0;
  virtual void Reserved2() = 0;
  virtual void Reserved3() = 0;
  // An error for the person: message and detail (often from the server), the server
  // environment, the error code, and whether the client's files were replaced. Returns
  // LAUNCH_STARTOVER (try again) or LAUNCH_EXIT (quit).
  virtual LaunchResult ShowErrorDialog(const char* message, int serverEnvironment, int errorCode,
                                       const char* detail, bool clientUpdated) = 0;
  // Asks for the proxy's user name and password; any thread (a connection thread asks while
  // ShowProgress may run on the main thread). On true both buffers hold zero-terminated texts
  // (at most userSize - 1 and passwordSize - 1 bytes; the user name is not empty); on false
  // (refused) both hold empty texts.
  virtual bool AskProxyCredentials(char* user, int userSize, char* password, int passwordSize) = 0;
  virtual void Reserved4() = 0;
  virtual void Reserved5() = 0;
  virtual void Reserved6() = 0;
  // A newer release is offered: the application's name, the offered version ("N/A" when
  // unknown), the client's own version ("%d.%d.%d.%d"), and the path of the release notes file.
  virtual void ShowUpdateAvailable(const char* appName, const char* offeredVersion,
                                   const char* ownVersion, const char* notesPath) = 0;
  // A notice with a title and a text. flags 0: returns once the person has closed it; flags 1
  // (INFO_WITHOUT_WAITING): shows it and returns at once, leaving the window to the person.
  virtual void ShowInfo(const char* title, const char* text, int flags) = 0;

 protected:
  ClientGui() = default;
  ClientGui(const ClientGui&) = delete;
  ClientGui& operator=(const ClientGui&) = delete;
};

// The module's entry points, looked up with dlsym. CreateClientGUI returns a new object (null
// when it cannot make one); DestroyClientGUI releases an object made by the same module's
// CreateClientGUI (null is ignored); call it before the module is unloaded.
extern "C" ClientGui* CreateClientGUI();
extern "C" void DestroyClientGUI(ClientGui* gui);

using CreateClientGUIFunction = ClientGui* (*)();
using DestroyClientGUIFunction = void (*)(ClientGui*);

#endif  // BQCLI_BQ_CLIENT_GUI_H_
