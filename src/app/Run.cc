// One run of the client, on the main thread: GUI, session, wait loop, end of session.
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include "app/Connection.h"
#include "app/GuiCallbacks.h"
#include "app/Interrupt.h"
#include "app/Main.h"
#include "factors/FactorCollection.h"
#include "proto/BqStats.h"
#include "proto/MessageBuilders.h"

namespace {

// Loads screens.so and initialises the GUI object with the exchange block. False when the
// module is missing altogether (the run cannot go on); a module without its entry points
// leaves gui null.
bool LoadGui(Main& main) {
  main.guiModule = std::make_unique<GuiModule>();
  std::string loadError;
  switch (main.guiModule->Load("screens.so", main.run.outgoingQueue, &loadError)) {
    case GuiModule::Status::NOT_FOUND:
      std::cout << "INFO: Unable to open screens.so: " << loadError << std::endl;
      MAIN_LOG_INFO(main,
                    "No launcher DLL found or DLL failed to load.  Launcher function disabled.");
      return false;
    case GuiModule::Status::NOT_GOOD:
      return true;
    case GuiModule::Status::GOOD:
      break;
  }
  ClientGui* moduleGui = main.guiModule->Create();
  if (moduleGui != nullptr) {
    // Log lines from other threads wait while a dialog is up on the same terminal.
    main.guiFront = std::make_unique<ConsoleHoldingGui>(*moduleGui, ConsoleCopyGate());
    main.run.gui = main.guiFront.get();
    main.exchange.onUpdates = MainOnUpdatesCB;
    main.exchange.onGuiEvent = MainOnGUICB;
    main.FillExchangeBlock();
    main.run.gui->Initialize(&main.exchange);
  }
  return true;
}

// Shows the pending error; true when the dialog's answer ends the wait loop.
bool ShowPendingError(Main& main, LaunchResult& result) {
  MAIN_LOG_INFO(main, "Error condition signaled.  Showing error dialog.");
  main.media.ShutdownDisplayPlugin();
  const ErrorReport report = main.run.error.Snapshot();
  main.FillExchangeBlock();
  result = main.run.gui->ShowErrorDialog(report.message.c_str(), main.login.state.serverEnvironment,
                                         report.code, report.detail.c_str(), report.clientUpdated);
  MAIN_LOG_INFO(main, "Error dialog result is " << LaunchResultName(result));
  return result == LAUNCH_EXIT || result == LAUNCH_STARTOVER;
}

// ShowInfo's flag: show the window and return at once.
constexpr int INFO_WITHOUT_WAITING = 1;

// Shows the notice that waits, if any, and returns: a notice never ends the session. It is
// shown without waiting (the desktop module leaves its window to the person), so an error, a
// file request or the session's end that follows is not held up by it; a module that knows
// only waiting windows holds the wait loop until its window is closed, and the channel
// threads go on meanwhile.
void ShowNotice(Main& main) {
  Notice notice;
  if (main.run.gui == nullptr || !main.run.notices.Take(&notice)) return;
  std::string text = notice.text;
  if (notice.more > 0) {
    text += " (" + std::to_string(notice.more) + " more in session.log.)";
  }
  MAIN_LOG_DEBUG(main, "Showing the notice \"" << notice.title << "\".");
  main.run.gui->ShowInfo(notice.title.c_str(), text.c_str(), INFO_WITHOUT_WAITING);
  main.run.notices.Shown();
}

}  // namespace

LaunchResult Main::WaitLoop() {
  Main& main = *this;
  LaunchResult result = LAUNCH_EXIT;
  main.run.error.ClearUnlessPending();
  for (;;) {
    if (InterruptRequested() && !main.run.stopFlag) {
      MAIN_LOG_INFO(main, "Interrupted at the terminal: ending the session.");
      main.run.RequestStop();
    }
    if (main.run.error.IsPending() && main.run.gui != nullptr) {
      const bool appExit = strcasecmp(main.run.error.Snapshot().message.c_str(), "app exit") == 0;
      if (!appExit && ShowPendingError(main, result)) return result;
      if (main.run.stopFlag) {
        MAIN_LOG_INFO(main, "ShutdownEvent signaled.  Program exiting.");
        return result;
      }
    } else if (main.run.stopFlag) {
      MAIN_LOG_INFO(main, "ShutdownEvent signaled (but error not given).  Program exiting.");
      return result;
    } else {
      main.transfers.ServePendingFileRequest();
      ShowNotice(main);
    }
    // Woken early by a new error, a file request, a notice or the stop of the session.
    main.run.WaitForWake(main.waitLoopPeriod);
  }
}

LaunchResult Main::Run() {
  run.stopFlag = false;
  // A Ctrl-C noted in an earlier run of this process is no request to end this one's session.
  RemoveInterruptHandler();
  factors.ClearReady();
  if (options.pingTest) {
    MAIN_LOG_INFO(*this, "We are running a ping test.");
    pingTestMode = true;
  }
  runStartTime = time(nullptr);
  MAIN_LOG_INFO(*this, "Running Brisolt client build " << CLIENT_VERSION_STRING << ".");
  char date[64];
  ctime_r(&runStartTime, date);
  MAIN_LOG_INFO(*this, date);
  ApplyProxyOptions(*this);
  login.state.remember = false;

  if (!LoadGui(*this)) return LAUNCH_FAIL;
  if (!pingTestMode && !factors.Collected()) {
    MAIN_LOG_INFO(*this, "Starting machine factor collection.");
    StartMachineFactorThread(factors);
  }
  BqStats::Reset();
  if (updateControlMode == UPDATE_CONTROL_CLIENT) CheckForUpdate(/*interactive=*/false);

  LaunchResult result = EstablishSession(*this);
  if (result != LAUNCH_SUCCESS) {
    EndSession();
    return result;
  }
  if (pingTestMode) {
    channelThreads.StartChannelThreads(*channel);
    SendPingSeries(run.outgoingQueue, [this](std::chrono::microseconds duration) {
      return run.WaitForStop(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    });
    EndSession();
    return LAUNCH_FAIL;
  }
  if (!login.state.launcherUsed) {
    HandshakeRequest request;
    request.sessionId = login.state.sessionId;
    request.inviteCode = login.state.inviteCode;
    // Print jobs are offered only while a printer is there to take them.
    request.printCapable = printCapable || transfers.OfferPrinting();
    if (handshake.ServerHandshake(*channel, request)) {
      InstallReapChildren();
      channelThreads.StartChannelThreads(*channel);
      MAIN_LOG_DEBUG(*this, "Time from application launch to entering run mode is "
                                << launchStopwatch.Elapsed() << " seconds.");
      QueueMessage(run.outgoingQueue, MakeTimestamp(/*request=*/true));
    } else {
      // No channel thread runs to end the session, so the wait loop would wait for ever when
      // the handshake left no error: it shows the pending error, if any, and ends.
      run.RequestStop();
    }
  }
  // From here on Ctrl-C ends the session through the wait loop rather than the process.
  InstallInterruptHandler();
  result = WaitLoop();
  EndSession();
  // The session has ended: Ctrl-C during the next login ends the process again.
  RemoveInterruptHandler();
  return result;
}
