// The attempt's thread: the launch conversation, then the second stage that joins the session
// server. Its own lines are not copied to the server.
#include <chrono>

#include "BuildConfig.h"
#include "launcher/Login.h"
#include "launcher/ServerErrors.h"
#include "launcher/SessionGrant.h"
#include "proto/MessageBuilders.h"
#include "proto/Trace.h"

namespace {

constexpr int32_t LAUNCHER_PROTOCOL_VERSION = 1;
constexpr int32_t LAUNCHER_CLIENT_VERSION = 9999;
// About 0.19 of the bar. The float operand keeps the division from being done in integers, and the
// second stage later sets the full 1.0.
constexpr float MANIFEST_PROGRESS = 1.75f / 9;
// The pause before the progress window closes on a new session, and how often it looks for
// the end of the session meanwhile.
constexpr int LAUNCH_PAUSE_MS = 12000;
// Bounds how late a wait notices an abort. The launch pause counts its budget down by a literal
// 100 per turn, so a change here has to be made in that loop too.
constexpr std::chrono::milliseconds LAUNCH_PAUSE_STEP{100};
constexpr std::chrono::milliseconds OOB_HIDE_DELAY{500};

// A run without a GUI makes this a no-op, so the attempt can report progress without checking
// first.
void SetProgressText(RunContext& run, const char* text) {
  if (run.gui) run.gui->SetProgressText(text);
}

void SetProgressFraction(RunContext& run, float fraction) {
  if (run.gui) run.gui->SetProgressFraction(fraction);
}

}  // namespace

// Builds the message from attemptState_, the attempt's own copy, so the main thread's state is not
// touched while the thread runs.
bool Login::SendLauncherAuth(SecureChannel& channel) {
  WireMessage message;
  bqprotomsg::LauncherAuth* auth = message.mutable_launcher_auth();
  auth->set_protocol_version(LAUNCHER_PROTOCOL_VERSION);
  auth->set_client_version(LAUNCHER_CLIENT_VERSION);
  auth->set_launcher_version(LAUNCHER_CLIENT_VERSION);
  steps.fillPlatformFields(*auth);
  auth->set_user_name(attemptState_.userName);
  // A one-character invite code counts as none: "A" is left out, "AB" is sent.
  if (attemptState_.inviteCode.size() > 1) auth->set_invite_code(attemptState_.inviteCode);
  auth->set_client_update_policy(bqprotomsg::CLIENTUPDATEPOLICY_CHANNEL_UPDATE);
  auth->set_client_version_string(CLIENT_VERSION_STRING);
  auth->set_launcher_version_string(CLIENT_VERSION_STRING);
  DeriveMessageType(message);
  TraceMessage(run_.outgoingQueue, message);
  return channel.WriteMessage(message);
}

// Returns 1 only when the launch server asks for a one-time code. A return of 0 covers the
// failures and a started session alike; sessionStarted_ and the run's error tell them apart. Each
// way out hides the progress window first, either here or in the second stage, and a new one must
// do the same.
int Login::GetSessionIDThread(const LoginSettings& settings) {
  SecureChannel* channel = steps.connect(settings.launchHost, settings.launchPort);
  // An abort can arrive while connect is still returning a usable channel, so a non-null channel
  // alone is not enough to go on.
  if (channel == nullptr || Aborted()) {
    SetProgressText(run_, "Could not connect to launch server.");
    // The connection set-up has recorded why, forced; this is the fallback text.
    run_.SetError("Could not connect to server.", "Please try logging in again.",
                  /*force=*/false, /*clientUpdated=*/false, 0);
    HideProgress();
    return 0;
  }
  launchChannel_ = channel;
  {
    // The connect step has published this socket through PublishSocket. The copy is read under the
    // same mutex because the main thread uses socket_ to shut the attempt down.
    std::lock_guard<std::mutex> lock(socketMutex_);
    launchSocket_ = socket_;
  }

  SendLauncherAuth(*channel);  // a failed write shows in the next read
  LOG_INFO("Sending machine factors.");
  // The result is kept rather than tested at once, so that the factor texts are logged even when
  // sending them failed.
  const bool factorsSent = steps.sendMachineFactors(*channel);
  if (const auto texts = factors_.ReadyTexts()) {
    LOG_DEBUG("Immutable Machine Factors (Launcher): " << texts->immutableText << "}");
    LOG_DEBUG("Mutable Machine Factors (Launcher): {" << texts->mutableText);
  }
  if (!factorsSent) {
    HideProgress();
    return 0;
  }

  // Reached only after the factors went out; a failed send leaves them unmarked.
  factors_.SetCollected();
  LOG_INFO("Checking file manifest.");
  SetProgressFraction(run_, MANIFEST_PROGRESS);
  SetProgressText(run_, "Checking file manifest.\r\n");
  LOG_INFO("Reading manifest");
  if (!steps.readManifest(*channel)) {
    HideProgress();
    return 0;
  }
  if (run_.error.ClientUpdated()) {
    // Our own files changed under us: only a new start runs them.
    run_.SetError("The Brisolt client has been updated.", "Please close and relaunch.",
                  /*force=*/true, /*clientUpdated=*/true, 0);
    HideProgress();
    return 0;
  }

  LOG_INFO("Listening for authorization status.");
  SetProgressText(run_, "Reading authorization status.\r\n");
  WireMessagePtr reply = channel->ReadMessage();
  if (!reply) {
    LOG_ERROR("Cannot read authorization status: Connection to server failed.");
    // A client update explains the lost connection better, so its text is forced over an earlier
    // error. The plain text is not forced and gives way to an error already recorded.
    if (run_.error.ClientUpdated()) {
      run_.SetError("The Brisolt client has been updated.", "Please close and relaunch.",
                    /*force=*/true, /*clientUpdated=*/true, 0);
    } else {
      run_.SetError("Could not create a session.", "Connection to server failed.",
                    /*force=*/false, /*clientUpdated=*/false, 0);
    }
    HideProgress();
    return 0;
  }
  TraceMessage(run_.outgoingQueue, *reply);
  if (reply->has_oob_required()) {
    // The offers land in attemptState_ and reach the main thread's state only after the join.
    HandleOobRequired(run_, attemptState_, reply->oob_required());
    // Lets the last progress text be seen; ends early when the attempt is aborted.
    const auto until = std::chrono::steady_clock::now() + OOB_HIDE_DELAY;
    // 500 ms in steps of 100 ms: about five sleeps, with the abort flag checked before each.
    while (!Aborted() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(LAUNCH_PAUSE_STEP);
    }
    LOG_INFO("Hiding login progress window.");
    HideProgress();
    return 1;
  }
  if (reply->has_session_established()) {
    LOG_DEBUG("Session established message received.");
    // A host override is applied in here, so the second stage just connects to
    // attemptState_.sessionHost.
    AcceptSession(run_, attemptState_, reply->session_established(), settings.overrideHost);
    attemptState_.oobRequired = false;
    // The grant has been copied into attemptState_, so the message need not stay alive through the
    // second stage and its long pause.
    reply.reset();
    LOG_INFO("Entering second stage launcher thread.");
    return LauncherSecondStageThread(settings);
  }
  if (reply->has_error()) {
    // Replaces an error that is already pending, unlike the unforced SetError calls above.
    HandleServerError(run_, reply->error());
    LOG_INFO("GetSessionIDThread() received error message.");
    HideProgress();
    return 0;
  }
  LOG_ERROR("Could not create session ID: Could not generate session.  Received message type "
            << MessageTypeName(*reply) << ".");
  run_.SetError("Could not create session ID: Did not receive session established message.", "",
                /*force=*/true, /*clientUpdated=*/false, 0);
  HideProgress();
  return 0;
}

// Needs the grant in attemptState_. It returns 0 on success as well as on failure; success shows
// in sessionStarted_.
int Login::LauncherSecondStageThread(const LoginSettings& settings) {
  SecureChannel* channel = nullptr;
  // An empty or one-character host is not tried: channel stays null and the failure branch below
  // reports it.
  if (attemptState_.sessionHost.size() >= 2 && !Aborted()) {
    // This replaces the run's launch connection, so the launch channel must not be used from here
    // on.
    channel = steps.connect(attemptState_.sessionHost, attemptState_.sessionPort);
  }
  if (channel == nullptr || Aborted()) {
    SetProgressText(run_, "Could not connect to server.\r\n");
    LOG_INFO("Could not connect to server: " << attemptState_.sessionHost);
    // Nobody would close the window otherwise; a failed connection has recorded its own
    // error already, which wins.
    run_.SetError("Could not connect to server.", "Please try logging in again.",
                  /*force=*/false, /*clientUpdated=*/false, 0);
    HideProgress();
    return 0;
  }
  LOG_DEBUG("Second stage launcher - connection to server successful.");

  HandshakeRequest request;
  request.sessionId = attemptState_.sessionId;
  request.inviteCode = attemptState_.inviteCode;
  request.launcherMode = true;
  request.printCapable = settings.printCapable;
  // The second abort check keeps an abort that came during the handshake from starting the
  // session's threads.
  if (!steps.serverHandshake(*channel, request) || Aborted()) {
    HideProgress();
    return 0;
  }
  steps.startSession(*channel);
  // Set only after startSession has returned, so a reader that sees true knows the start is done.
  sessionStarted_ = true;
  LOG_DEBUG("Time from application launch to entering run mode is " << launchStopwatch_.Elapsed()
                                                                    << " seconds.");
  QueueMessage(run_.outgoingQueue, MakeTimestamp(/*request=*/true));

  if (run_.gui) {
    run_.gui->SetProgressText("Brisolt Browser Launching...\r\n");
    run_.gui->SetProgressFraction(1.0f);
    // 12000 / 100 gives at most 120 waits. A stop of the run ends the current wait, while an abort
    // is noticed at the next turn.
    for (int budget = LAUNCH_PAUSE_MS; budget > 0 && !Aborted(); budget -= 100) {
      if (run_.WaitForStop(LAUNCH_PAUSE_STEP)) break;
    }
  }
  LOG_STATUS("[9/9]Brisolt Secure Remote Browser Launching in a Separate Window.");
  HideProgress();
  return 0;
}
