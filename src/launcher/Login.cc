// The main thread's part of the login: the windows, and the start and end of each attempt.
#include "launcher/Login.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <system_error>

#include "launcher/ServerErrors.h"
#include "launcher/SessionGrant.h"
#include "launcher/UserNames.h"
#include "proto/Trace.h"

namespace {

// How long the main thread lets a new attempt run before it looks for an early failure.
constexpr std::chrono::milliseconds ATTEMPT_HEAD_START{500};
void SetProgressText(RunContext& run, const char* text) {
  if (run.gui) run.gui->SetProgressText(text);
}

// Writes one one-time-code message straight to the launch server; its type stays unset, as
// for every direct reply. A failed write shows in the read that follows.
void SendDirect(RunContext& run, SecureChannel& channel, const WireMessage& message) {
  TraceMessage(run.outgoingQueue, message);
  channel.WriteMessage(message);
}

WireMessage OobTypeSelect(int32_t type, const std::string& device) {
  WireMessage message;
  auto* select = message.mutable_oob_type_select();
  const bool known = type >= bqprotomsg::OOBCAP_VOICE && type <= bqprotomsg::OOBCAP_APP;
  select->set_oob_mode(known ? static_cast<bqprotomsg::OOBCapability>(type)
                             : bqprotomsg::OOBCAP_NONE);
  select->set_device_name(device);
  return message;
}

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Login::Login(RunContext& run, MachineFactorStore& factors, Stopwatch& launchStopwatch,
             LoginSteps loginSteps)
    : steps(std::move(loginSteps)),
      run_(run),
      factors_(factors),
      launchStopwatch_(launchStopwatch) {}

Login::~Login() { Shutdown(); }

void Login::Shutdown() {
  AbortAttempt();
  JoinAttempt();
}

bool Login::PublishSocket(TcpSocket* socket) {
  std::lock_guard<std::mutex> lock(socketMutex_);
  socket_ = socket;
  return !Aborted();
}

void Login::HideProgress() {
  if (progressHidden_.exchange(true)) return;
  if (run_.gui) run_.gui->HideProgress();
}

void Login::AbortAttempt() {
  if (!attempt_.joinable()) return;
  aborted_ = true;
  std::lock_guard<std::mutex> lock(socketMutex_);
  if (socket_) socket_->ShutdownBoth();
}

void Login::JoinAttempt() {
  if (attempt_.joinable()) {
    attempt_.join();
    // What the server told the attempt: the one-time-code offer and the session.
    state.oobRequired = attemptState_.oobRequired;
    state.oobVoice = attemptState_.oobVoice;
    state.oobSms = attemptState_.oobSms;
    state.oobApp = attemptState_.oobApp;
    state.voiceDevices = attemptState_.voiceDevices;
    state.smsDevices = attemptState_.smsDevices;
    state.sessionId = attemptState_.sessionId;
    state.sessionHost = attemptState_.sessionHost;
    state.sessionPort = attemptState_.sessionPort;
    state.serverEnvironment = attemptState_.serverEnvironment;
  }
  std::lock_guard<std::mutex> lock(socketMutex_);
  socket_ = nullptr;  // the run may replace or free it from now on
}

bool Login::StartAttempt(const char* procedure, std::function<void()> body) {
  attemptState_ = state;
  try {
    attempt_ = std::thread([this, procedure, body = std::move(body)] {
      try {
        body();
      } catch (...) {
        // An allocation failure for a huge message, say: the attempt ends as a failed login
        // rather than the process.
        LOG_ERROR("Exception caught in " << procedure << " (" << CurrentExceptionText()
                                         << "); the login attempt ends.");
        run_.SetError("Could not create a session.", "Please try logging in again.",
                      /*force=*/false, /*clientUpdated=*/false, 0);
        HideProgress();
      }
    });
    return true;
  } catch (const std::system_error& e) {
    std::cout << "ERROR: pthread_create failed with code " << e.code().value() << std::endl;
    run_.SetError("Could not start the login.", "Please try logging in again.", /*force=*/false,
                  /*clientUpdated=*/false, 0);
    HideProgress();
    return false;
  }
}

LaunchResult Login::ShowProgressWindow(GuiExchangeBlock* block) {
  steps.fillExchangeBlock();
  const LaunchResult result = run_.gui->ShowProgress(block);
  // The window is closed: a hide from the attempt from now on would be a stale one.
  progressHidden_ = true;
  steps.readExchangeBlock();
  return result;
}

LaunchResult Login::GetNewSessionID(GuiExchangeBlock* block, const LoginSettings& settings) {
  Shutdown();
  aborted_ = false;
  sessionStarted_ = false;
  launchChannel_ = nullptr;
  launchSocket_ = nullptr;

  // The login window offers the saved names, and first the name typed last in this process:
  // after "Try again" the person corrects it rather than typing it all again.
  state.userName = SavedUserNames::Load();
  // A person who keeps names finds "Remember my user name" ticked as they left it.
  if (!state.userName.empty()) state.remember = true;
  if (!lastTypedName_.empty() && lastTypedName_.find(';') == std::string::npos) {
    state.userName = RememberUserName(state.userName, lastTypedName_);
  }
  state.spareText.clear();
  state.inviteCode.clear();
  steps.fillExchangeBlock();
  state.userName = settings.presetUser;

  const bool typedName = state.userName.empty();
  if (typedName) {
    const LaunchResult result = run_.gui->ShowLogin(block);
    steps.readExchangeBlock();
    if (result == LAUNCH_SUCCESS) lastTypedName_ = state.userName;
    if (result != LAUNCH_SUCCESS) {
      if (result == LAUNCH_STARTOVER) return result;
      RUN_LOG_INFO(run_, "Login dialog did not get nickname.  Dialog was cancelled by the user.");
      return result;
    }
    if (state.userName.empty()) {
      RUN_LOG_ERROR(run_, "Nickname entered was invalid.  Could not get session ID.");
      return LAUNCH_ERROR;
    }
  }
  if (!NicknameValid(state.userName)) {
    RUN_LOG_INFO(run_,
                 "Nickname entered contained invalid characters or was not between 3 and "
                 "160 characters.");
    run_.SetError("Bad username.  Names must be between 3 and 160", NicknameRuleDetail(),
                  /*force=*/true, /*clientUpdated=*/false, 0);
    return LAUNCH_ERROR;
  }

  progressHidden_ = false;
  if (!StartAttempt("GetSessionIDThread", [this, settings] { GetSessionIDThread(settings); })) {
    return LAUNCH_ERROR;
  }
  std::this_thread::sleep_for(ATTEMPT_HEAD_START);
  // An attempt that failed this early has hidden its window and ends: its error is shown without
  // a progress window. An error recorded by an attempt still at work is no reason to cut it
  // short: a repaired client file marks the run as updated while more files are on their way.
  if (run_.error.IsPending() && progressHidden_) {
    JoinAttempt();
    return LAUNCH_ERROR;
  }

  RUN_LOG_INFO(run_, "Showing login progress window.");
  const LaunchResult progress = ShowProgressWindow(block);
  if (progress != LAUNCH_SUCCESS) {
    // Closed by the person: the attempt ends now, and what failed because of that is no error.
    Shutdown();
    run_.ClearError();
  } else {
    JoinAttempt();
  }

  if (progress == LAUNCH_SUCCESS) {
    if (run_.error.IsPending()) return LAUNCH_ERROR;
    // Only a name the person typed or chose is kept; one given on the command line is not.
    if (typedName) {
      const std::string name = state.userName;
      const bool remember = state.remember;
      SavedUserNames::Update([&name, remember](const std::string& saved) {
        return remember ? RememberUserName(saved, name) : ForgetUserName(saved, name);
      });
    }
    if (state.oobRequired) {
      const LaunchResult result = OobExchange(block, settings);
      if (result != LAUNCH_SUCCESS) return result;
    }
    return FinishLogin();
  }
  if (progress == LAUNCH_ERROR) return progress;
  if (run_.error.IsPending()) return LAUNCH_ERROR;
  if (progress == LAUNCH_FAIL) {
    RUN_LOG_ERROR(
        run_, "Login progress window could not be shown, was cancelled, or there was an error.");
  } else if (progress == LAUNCH_EXIT) {
    RUN_LOG_INFO(run_, "GetNewSessionID() returning LAUNCH_EXIT.");
    return LAUNCH_EXIT;
  }
  RUN_LOG_INFO(run_, "GetNewSessionID() returning LAUNCH_STARTOVER.");
  return LAUNCH_STARTOVER;
}

LaunchResult Login::FinishLogin() {
  if (run_.error.IsPending()) {
    RUN_LOG_INFO(run_, "GetNewSessionID() returning LAUNCH_ERROR.");
    return LAUNCH_ERROR;
  }
  if (!SessionStarted()) {
    // The conversation ended without a session and without a word why.
    RUN_LOG_ERROR(run_, "Login: the login ended without a session.");
    return LAUNCH_FAIL;
  }
  RUN_LOG_INFO(run_, "GetNewSessionID() returning LAUNCH_SUCCESS.");
  return LAUNCH_SUCCESS;
}

LaunchResult Login::AwaitCodeReply(GuiExchangeBlock* block, SecureChannel& channel,
                                   std::chrono::milliseconds limit, WireMessagePtr* reply) {
  SetProgressText(run_, "Checking the code.\r\n");
  {
    // The launch connection is the run's until the second stage replaces it; closing the
    // window shuts it down as it does during the attempt.
    std::lock_guard<std::mutex> lock(socketMutex_);
    socket_ = launchSocket_;
  }
  progressHidden_ = false;
  if (!StartAttempt("GetSessionIDThread", [this, &channel, limit, reply] {
        *reply = channel.ReadMessage(Deadline(limit));
        HideProgress();
      })) {
    return LAUNCH_ERROR;
  }
  const LaunchResult progress = ShowProgressWindow(block);
  if (progress != LAUNCH_SUCCESS) {
    // Closed by the person: the wait ends now, and the read it cut short is no error.
    Shutdown();
    run_.ClearError();
    RUN_LOG_INFO(run_, "Login: the wait for the code's answer was cancelled.");
    return progress;
  }
  JoinAttempt();
  return LAUNCH_SUCCESS;
}

LaunchResult Login::OobExchange(GuiExchangeBlock* block, const LoginSettings& settings) {
  RUN_LOG_INFO(run_, "Out of band is required, showing Get OOB type window.");
  steps.fillExchangeBlock();
  const LaunchResult choice = run_.gui->ShowOobTypeChoice(block);
  steps.readExchangeBlock();
  if (choice == LAUNCH_FAIL) {
    RUN_LOG_ERROR(run_, "Failed to get OOB type.");
    return LAUNCH_FAIL;
  }
  if (choice != LAUNCH_SUCCESS) return choice;
  if (state.oobType < bqprotomsg::OOBCAP_VOICE || state.oobType > bqprotomsg::OOBCAP_APP) {
    RUN_LOG_INFO(run_, "Login: no kind of one-time code was chosen; starting the login over.");
    return LAUNCH_STARTOVER;
  }
  if (launchChannel_ == nullptr) {
    RUN_LOG_ERROR(run_, "Connection failed.");
    return LAUNCH_FAIL;
  }
  SecureChannel& channel = *launchChannel_;
  const int32_t type = state.oobType;
  const std::string device = state.deviceName;
  SendDirect(run_, channel, OobTypeSelect(type, device));

  bool retry = false;
  for (;;) {
    steps.fillExchangeBlock();
    const LaunchResult entry = run_.gui->ShowOobCodeEntry(block, retry);
    steps.readExchangeBlock();
    if (entry == LAUNCH_RESENDOOB) {
      RUN_LOG_INFO(run_, "Re-sending OOB Type selection (resend code) for type: "
                             << type << ", device: " << device);
      SendDirect(run_, channel, OobTypeSelect(type, device));
      retry = false;
      continue;
    }
    if (entry == LAUNCH_FAIL) {
      RUN_LOG_ERROR(run_, "Failed OOB entry.");
      return LAUNCH_FAIL;
    }
    if (entry != LAUNCH_SUCCESS) return entry;

    WireMessage code;
    code.mutable_oob_code_entry()->set_code(state.oobCode);
    SendDirect(run_, channel, code);
    WireMessagePtr reply;
    const LaunchResult waited = AwaitCodeReply(block, channel, settings.replyTimeout, &reply);
    if (waited != LAUNCH_SUCCESS) return waited;
    if (!reply) {
      RUN_LOG_ERROR(run_, "Connection failed.");
      run_.SetError("Could not create a session.", "Connection to server failed.",
                    /*force=*/false, /*clientUpdated=*/false, 0);
      return LAUNCH_FAIL;
    }
    TraceMessage(run_.outgoingQueue, *reply);
    if (reply->has_oob_required()) {
      retry = true;  // the code was refused; the offer is not read again
      continue;
    }
    if (reply->has_session_established()) {
      AcceptSession(run_, state, reply->session_established(), settings.overrideHost);
      break;
    }
    if (reply->has_error()) {
      RUN_LOG_INFO(run_, "GetNewSessionID() showing error message.");
      HandleServerError(run_, reply->error());
    }
    RUN_LOG_ERROR(run_,
                  "Did not receive session established or invalid code message.  OOB "
                  "failed.");
    return LAUNCH_FAIL;
  }

  state.oobRequired = false;
  RUN_LOG_INFO(run_, "GetNewSessionID() Starting LauncherSecondStageThread.");
  progressHidden_ = false;
  StartAttempt("LauncherSecondStageThread",
               [this, settings] { LauncherSecondStageThread(settings); });
  RUN_LOG_DEBUG(run_, "Redisplaying login progress window after OOB.");
  const LaunchResult progress = ShowProgressWindow(block);
  if (progress != LAUNCH_SUCCESS) {
    Shutdown();
    run_.ClearError();
    RUN_LOG_ERROR(run_,
                  "Login progress window could not be shown, was cancelled, or there was an "
                  "error: "
                      << static_cast<int>(progress));
    return progress;
  }
  JoinAttempt();
  if (run_.error.IsPending()) {
    RUN_LOG_ERROR(run_, "An error occurred and progress window returned: " << 1);
    return LAUNCH_ERROR;
  }
  RUN_LOG_DEBUG(run_, "Post-OOB login progress window done.");
  return LAUNCH_SUCCESS;
}
