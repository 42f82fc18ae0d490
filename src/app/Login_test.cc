// The login of a run against the stand-in launch server on loopback ports: real connections
// through the run's connection set-up, real TLS with the test PKI. The session handshake and
// the channel threads are replaced by recorders: they have tests of their own.
#include "launcher/Login.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/Connection.h"
#include "app/Main.h"
#include "app/testing/RecordingGui.h"
#include "launcher/ServerErrors.h"
#include "log/testing/LogCapture.h"
#include "net/testing/TempDir.h"
#include "net/testing/TlsTestServer.h"
#include "proto/WireMessage.h"
#include "server/testing/LoginUsers.h"
#include "server/testing/ScriptedClient.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The login's windows: a person who types from queues and whose progress window waits for
// HideProgress (latching, as the module contract says) or for the test to close it.
class LoginGui : public RecordingGui {
 public:
  std::deque<LaunchResult> oobChoiceResults;  // empty: success
  int32_t oobType = bqprotomsg::OOBCAP_SMS;
  std::string device = "+1 555 0100";
  // Code entries in order: a code, or "" for asking for a new code. None left: exit.
  std::deque<std::string> codes;

  void CloseProgressWindow() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeRequested_ = true;
    changed_.notify_all();
  }
  // Whether a progress window is open, waiting up to timeout for one.
  bool WaitProgressShown(milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return progressShown_; });
  }
  std::vector<std::string> LoginCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t LoginCount(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& call : LoginCalls()) n += call.rfind(prefix, 0) == 0;
    return n;
  }

  LaunchResult ShowLogin(GuiExchangeBlock*) override {
    Note("ShowLogin");
    return LAUNCH_EXIT;
  }
  LaunchResult ShowProgress(GuiExchangeBlock*) override {
    std::unique_lock<std::mutex> lock(mutex_);
    calls_.push_back("ShowProgress");
    progressShown_ = true;
    changed_.notify_all();
    // Long enough for the 12-second pause of a new session, short of hanging the suite.
    const bool closed =
        changed_.wait_for(lock, seconds(30), [this] { return hideLatched_ || closeRequested_; });
    const LaunchResult result = hideLatched_ ? LAUNCH_SUCCESS : LAUNCH_EXIT;
    (void)closed;
    hideLatched_ = false;
    closeRequested_ = false;
    progressShown_ = false;
    return result;
  }
  void HideProgress() override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("HideProgress");
    hideLatched_ = true;
    changed_.notify_all();
  }
  void SetProgressText(const char* text) override { Note(std::string("ProgressText ") + text); }
  LaunchResult ShowOobTypeChoice(GuiExchangeBlock* block) override {
    LaunchResult result = LAUNCH_SUCCESS;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hideLatched_ = false;
      if (!oobChoiceResults.empty()) {
        result = oobChoiceResults.front();
        oobChoiceResults.pop_front();
      }
    }
    Note("ShowOobTypeChoice voice=" + std::to_string(block->oobVoice) +
         " sms=" + std::to_string(block->oobSms) + " app=" + std::to_string(block->oobApp) +
         " smsDevices=" + std::to_string(block->smsDevices ? block->smsDevices->size() : 0));
    if (result == LAUNCH_SUCCESS) {
      block->oobType = oobType;
      snprintf(block->deviceName, sizeof block->deviceName, "%s", device.c_str());
    }
    return result;
  }
  LaunchResult ShowOobCodeEntry(GuiExchangeBlock* block, bool retry) override {
    Note("ShowOobCodeEntry retry=" + std::to_string(retry));
    std::lock_guard<std::mutex> lock(mutex_);
    hideLatched_ = false;
    if (codes.empty()) return LAUNCH_EXIT;
    const std::string code = codes.front();
    codes.pop_front();
    if (code.empty()) return LAUNCH_RESENDOOB;
    snprintf(block->oobCode, sizeof block->oobCode, "%s", code.c_str());
    return LAUNCH_SUCCESS;
  }

 private:
  void Note(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }

  std::mutex mutex_;  // guards everything below and the queues above while a login runs
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  bool hideLatched_ = false;
  bool closeRequested_ = false;
  bool progressShown_ = false;
};

// The launcher steps the session handshake will take, played here for an empty client-files
// folder: the platform fields, the machine factors, and a manifest with nothing to check.
void UseLauncherSteps(Main& main) {
  main.login.steps.fillPlatformFields = [](bqprotomsg::LauncherAuth& auth) {
    auth.set_architecture(bqprotomsg::ARCH_AMD64);
    auth.set_os(bqprotomsg::OS_LINUX);
    auth.set_os_version_major(6);
    auth.set_os_version_minor(1);
  };
  main.login.steps.sendMachineFactors = [](SecureChannel& channel) {
    return channel.WriteMessage(MachineFactorsMessage());
  };
  main.login.steps.readManifest = [](SecureChannel& channel) {
    WireMessagePtr manifest = channel.ReadMessage();
    if (!manifest || !manifest->has_manifest() || manifest->manifest().items_size() != 0) {
      return false;
    }
    WireMessagePtr verified = channel.ReadMessage();
    return verified && verified->has_manifest_verified();
  };
}

// A run in an installation directory of its own, logging in at a stand-in service.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.config().users = LoginUsers("Locked by the administrator.");
    for (const char* name : {CA_BUNDLE_FILE, GENERIC_CLIENT_FILE}) {
      install_.CopyIn(TestDataPath(name), name);
    }
    ASSERT_NE(getcwd(oldDir_, sizeof oldDir_), nullptr);
    ASSERT_EQ(chdir(install_.path().c_str()), 0);
  }
  void TearDown() override {
    main_.reset();
    ASSERT_EQ(chdir(oldDir_), 0);
  }

  // Starts the service and makes the run; the session's steps are recorders.
  void Start() {
    ASSERT_TRUE(service_.Start());
    main_ = std::make_unique<Main>();
    capture_.log().SetDebugMode(true);  // Main starts each run without debug lines
    main_->run.gui = &gui_;
    main_->launchHost = "127.0.0.1:" + std::to_string(service_.launchPort());
    UseLauncherSteps(*main_);
    Login& login = main_->login;
    login.steps.serverHandshake = [this](SecureChannel&, const HandshakeRequest& request) {
      handshakeRequests_.push_back(request);
      return handshakeSucceeds_;
    };
    // The session "runs" and ends at once, which ends the launch pause early.
    login.steps.startSession = [this](SecureChannel&) {
      ++sessionsStarted_;
      main_->run.RequestStop();
    };
  }

  LaunchResult LogIn(const std::string& user) {
    settings_.launchHost = main_->launchHost;
    settings_.presetUser = user;
    return main_->login.GetNewSessionID(&main_->exchange, settings_);
  }

  void AddFault(const std::string& step, const std::string& action, int code = 0, int after = 0) {
    FaultConfig fault;
    fault.conversation = "launch";
    fault.step = step;
    fault.action = action;
    fault.code = code;
    fault.after = after;
    service_.config().faults.push_back(fault);
  }

  LogCapture capture_{/*debugMode=*/true};
  TestService service_;
  TempDir install_;
  LoginGui gui_;
  std::unique_ptr<Main> main_;
  LoginSettings settings_;
  std::vector<HandshakeRequest> handshakeRequests_;
  bool handshakeSucceeds_ = true;
  int sessionsStarted_ = 0;
  char oldDir_[4096];
};

TEST_F(LoginTest, WithoutACodeTheSecondStageStartsTheSession) {
  Start();
  EXPECT_EQ(LogIn("plain"), LAUNCH_SUCCESS);
  EXPECT_EQ(sessionsStarted_, 1);
  EXPECT_TRUE(main_->login.SessionStarted());
  ASSERT_EQ(handshakeRequests_.size(), 1u);
  EXPECT_TRUE(handshakeRequests_[0].launcherMode);
  EXPECT_EQ(handshakeRequests_[0].sessionId.size(), 32u);
  EXPECT_TRUE(service_.log().WaitForLine("session granted to plain", seconds(5)));
  const LoginState& state = main_->login.state;
  EXPECT_EQ(state.sessionHost, "localhost");
  EXPECT_EQ(state.sessionPort, service_.sessionPort());
  EXPECT_EQ(state.serverEnvironment, 1);
  EXPECT_FALSE(main_->run.error.IsPending());
  EXPECT_EQ(gui_.LoginCount("HideProgress"), 1u);
  EXPECT_EQ(gui_.LoginCount("ShowProgress"), 1u);
  EXPECT_EQ(gui_.LoginCount("ProgressText Checking file manifest.\r\n"), 1u);
  EXPECT_EQ(gui_.LoginCount("ProgressText Brisolt Browser Launching...\r\n"), 1u);
  EXPECT_TRUE(capture_.Contains(" INFO: Showing login progress window.\n"));
  EXPECT_TRUE(capture_.Contains(" INFO: Server says we should connect to localhost port " +
                                std::to_string(service_.sessionPort()) + "\n"));
  EXPECT_TRUE(
      capture_.Contains(" DEBUG: Second stage launcher - connection to server successful.\n"));
  EXPECT_TRUE(capture_.Contains(" DEBUG: Time from application launch to entering run mode is "));
  EXPECT_TRUE(capture_.Contains(
      " STATUS: [9/9]Brisolt Secure Remote Browser Launching in a Separate Window.\n"));
  EXPECT_TRUE(capture_.Contains(" INFO: GetNewSessionID() returning LAUNCH_SUCCESS.\n"));
  EXPECT_FALSE(capture_.Contains(handshakeRequests_[0].sessionId));
}

TEST_F(LoginTest, ARefusedCodeAResendAndTheRightCode) {
  Start();
  gui_.codes = {"111111", "", "246810"};
  EXPECT_EQ(LogIn("demo"), LAUNCH_SUCCESS);
  EXPECT_EQ(sessionsStarted_, 1);
  EXPECT_EQ(gui_.LoginCount("ShowOobTypeChoice voice=1 sms=1 app=1 smsDevices=1"), 1u);
  std::vector<std::string> entries;
  for (const std::string& call : gui_.LoginCalls()) {
    if (call.rfind("ShowOobCodeEntry", 0) == 0) entries.push_back(call);
  }
  EXPECT_EQ(entries,
            (std::vector<std::string>{"ShowOobCodeEntry retry=0", "ShowOobCodeEntry retry=1",
                                      "ShowOobCodeEntry retry=0"}));
  // One window for the login, one while each of the two codes is answered, one after the
  // right code; each hidden once.
  EXPECT_EQ(gui_.LoginCount("ShowProgress"), 4u);
  EXPECT_EQ(gui_.LoginCount("HideProgress"), 4u);
  EXPECT_TRUE(capture_.Contains(
      " INFO: Re-sending OOB Type selection (resend code) for type: 2, device: +1 555 0100\n"));
  EXPECT_TRUE(capture_.Contains(" INFO: GetNewSessionID() Starting LauncherSecondStageThread.\n"));
  EXPECT_TRUE(capture_.Contains(" DEBUG: Post-OOB login progress window done.\n"));
  EXPECT_FALSE(capture_.Contains("246810"));
  EXPECT_FALSE(capture_.Contains("111111"));
  EXPECT_FALSE(main_->login.state.oobRequired);
}

TEST_F(LoginTest, EachKindOfDevice) {
  struct Case {
    int32_t type;
    const char* device;
  } cases[] = {{bqprotomsg::OOBCAP_VOICE, "+1 555 0100"},
               {bqprotomsg::OOBCAP_SMS, "+1 555 0100"},
               {bqprotomsg::OOBCAP_APP, ""}};
  Start();
  for (const Case& c : cases) {
    gui_.oobType = c.type;
    gui_.device = c.device;
    gui_.codes = {"246810"};
    main_->run.stopFlag = false;
    EXPECT_EQ(LogIn("demo"), LAUNCH_SUCCESS) << c.type;
  }
  EXPECT_EQ(sessionsStarted_, 3);
}

TEST_F(LoginTest, NoKindChosenStartsOverAndACancelledChoiceEnds) {
  Start();
  gui_.oobType = 0;
  EXPECT_EQ(LogIn("demo"), LAUNCH_STARTOVER);
  EXPECT_EQ(sessionsStarted_, 0);
  gui_.oobType = bqprotomsg::OOBCAP_SMS;
  gui_.oobChoiceResults = {LAUNCH_FAIL};
  EXPECT_EQ(LogIn("demo"), LAUNCH_FAIL);
  EXPECT_TRUE(capture_.Contains(" ERROR: Failed to get OOB type.\n"));
  gui_.codes = {};  // the code window is closed
  EXPECT_EQ(LogIn("demo"), LAUNCH_EXIT);
  EXPECT_EQ(sessionsStarted_, 0);
}

// A launch server that never answers the code: the wait ends at the limit with the error
// (and its dialog's "try again"), not never.
TEST_F(LoginTest, TheCodesAnswerIsAwaitedAtMostTheLimit) {
  AddFault("sessionEstablished", "silent");
  Start();
  settings_.replyTimeout = milliseconds(500);
  gui_.codes = {"246810"};
  EXPECT_EQ(LogIn("demo"), LAUNCH_FAIL);
  EXPECT_TRUE(capture_.Contains(" ERROR: ERROR: No answer from the server within 0.5 seconds.\n"))
      << capture_.Text();
  EXPECT_TRUE(capture_.Contains(" ERROR: Connection failed.\n"));
  const ErrorReport report = main_->run.error.Snapshot();
  EXPECT_EQ(report.message, "Could not create a session.");
  EXPECT_EQ(report.detail, "Connection to server failed.");
  // The wait had its window, hidden when it ended.
  EXPECT_EQ(gui_.LoginCount("ShowProgress"), 2u);
  EXPECT_EQ(gui_.LoginCount("HideProgress"), 2u);
  EXPECT_EQ(sessionsStarted_, 0);
}

// Closing the window of that wait ends it at once, as at the other waits of the login: no
// error, and the login ends as the window was left.
TEST_F(LoginTest, ClosingTheWindowEndsTheWaitForTheCodesAnswer) {
  AddFault("sessionEstablished", "silent");
  Start();
  gui_.codes = {"246810"};  // the limit stays the set-up's 30 s
  std::thread closer([this] {
    while (gui_.LoginCount("ShowProgress") < 2) std::this_thread::sleep_for(milliseconds(10));
    gui_.CloseProgressWindow();
  });
  EXPECT_EQ(LogIn("demo"), LAUNCH_EXIT);
  closer.join();
  EXPECT_FALSE(main_->run.error.IsPending());
  EXPECT_TRUE(capture_.Contains(" INFO: Login: the wait for the code's answer was cancelled.\n"))
      << capture_.Text();
  EXPECT_FALSE(capture_.Contains("No answer from the server"));
  EXPECT_EQ(sessionsStarted_, 0);
}

TEST_F(LoginTest, TooManyWrongCodesShowTheServersError) {
  Start();
  gui_.codes = {"1", "2", "3"};
  EXPECT_EQ(LogIn("demo"), LAUNCH_FAIL);
  const ErrorReport report = main_->run.error.Snapshot();
  EXPECT_EQ(report.message, "Too many authentication failures. (6)");
  EXPECT_EQ(report.code, 6);
  EXPECT_TRUE(capture_.Contains(
      " ERROR: Did not receive session established or invalid code message.  OOB failed.\n"));
  EXPECT_EQ(sessionsStarted_, 0);
}

TEST_F(LoginTest, ServerErrorsAtLogin) {
  struct Case {
    std::string user;
    int faultCode;  // an Error instead of the manifest; 0: none
    LaunchResult result;
    std::string message;
    std::string detail;
  } cases[] = {
      {"nobody", 0, LAUNCH_ERROR, "We couldn't find that user. (9)",
       "Please check the spelling and try again."},
      {"locked", 0, LAUNCH_ERROR, "This account has been locked. (14)",
       "Locked by the administrator."},
      {"plain", 2, LAUNCH_ERROR, "Authentication failed. (2)", "Please try logging in again."},
      {"plain", 16, LAUNCH_ERROR, "Server is unavailable. (16)", "fault injected at manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + std::to_string(c.faultCode));
    TestService service;
    service.config().users = service_.config().users;
    if (c.faultCode != 0) {
      service.config().faults.push_back({"launch", "manifest", "error", c.faultCode, 0, 0});
    }
    ASSERT_TRUE(service.Start());
    Main main;
    main.run.gui = &gui_;
    UseLauncherSteps(main);
    // An Error in place of the manifest is recorded as the manifest step records it.
    main.login.steps.readManifest = [&main](SecureChannel& channel) {
      WireMessagePtr reply = channel.ReadMessage();
      if (reply && reply->has_error()) HandleServerError(main.run, reply->error());
      return false;
    };
    LoginSettings settings;
    settings.launchHost = "127.0.0.1:" + std::to_string(service.launchPort());
    settings.presetUser = c.user;
    EXPECT_EQ(main.login.GetNewSessionID(&main.exchange, settings), c.result);
    const ErrorReport report = main.run.error.Snapshot();
    EXPECT_EQ(report.message, c.message);
    EXPECT_EQ(report.detail, c.detail);
  }
}

TEST_F(LoginTest, TheSessionHostCannotBeReached) {
  uint16_t closedPort;
  {
    LoopbackListener listener;
    closedPort = listener.port();
  }
  struct Case {
    std::string host;
    std::string message;
    std::string detail;
    bool connectionTried;
  } cases[] = {
      {"127.0.0.1", "Failed to connect to server: ",
       "127.0.0.1:" + std::to_string(closedPort) + " (Connection refused)", true},
      {"", "Could not connect to server.", "Please try logging in again.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    TestService service;
    service.config().users = service_.config().users;
    service.config().sessionHost = c.host;
    service.config().sessionPort = closedPort;
    ASSERT_TRUE(service.Start());
    LogCapture capture;
    Main main;
    LoginGui gui;
    main.run.gui = &gui;
    UseLauncherSteps(main);
    LoginSettings settings;
    settings.launchHost = "127.0.0.1:" + std::to_string(service.launchPort());
    settings.presetUser = "plain";
    EXPECT_EQ(main.login.GetNewSessionID(&main.exchange, settings), LAUNCH_ERROR);
    const ErrorReport report = main.run.error.Snapshot();
    EXPECT_EQ(report.message, c.message);
    EXPECT_EQ(report.detail, c.detail);
    EXPECT_EQ(gui.LoginCount("HideProgress"), 1u);
    EXPECT_EQ(gui.LoginCount("ProgressText Could not connect to server.\r\n"), 1u);
    EXPECT_TRUE(capture.Contains(" INFO: Could not connect to server: " + c.host + "\n"));
    EXPECT_EQ(capture.Contains("Establishing Secure Session With 127.0.0.1 Port " +
                               std::to_string(closedPort)),
              c.connectionTried);
  }
}

// A session handshake that repairs a client file marks the run as updated while more files
// may still come: the attempt keeps its connection past the main thread's first look, and the
// update is reported once the attempt has ended.
TEST_F(LoginTest, AnUpdateRecordedMidHandshakeLetsTheHandshakeFinish) {
  Start();
  bool replied = false;
  bool progressShownFirst = false;
  main_->login.steps.serverHandshake = [this, &replied, &progressShownFirst](
                                           SecureChannel& channel,
                                           const HandshakeRequest& request) {
    main_->run.SetError("The Brisolt client has been updated.", "Please close and relaunch.",
                        /*force=*/true, /*clientUpdated=*/true, 0);
    // Past the main thread's first look: it shows the window only after that look.
    progressShownFirst = gui_.WaitProgressShown(seconds(30));
    WireMessage auth;
    auto* fields = auth.mutable_client_version_auth();
    fields->set_protocol_version(1);
    fields->set_client_version(9999);
    fields->set_architecture(bqprotomsg::ARCH_AMD64);
    fields->set_os(bqprotomsg::OS_LINUX);
    fields->set_os_version_major(6);
    fields->set_os_version_minor(1);
    fields->set_session_id(request.sessionId);
    DeriveMessageType(auth);
    replied = channel.WriteMessage(auth) && channel.ReadMessage() != nullptr;
    main_->login.HideProgress();
    return false;
  };
  EXPECT_EQ(LogIn("plain"), LAUNCH_ERROR);
  EXPECT_TRUE(progressShownFirst);
  EXPECT_TRUE(replied);
  EXPECT_EQ(main_->run.error.Snapshot().message, "The Brisolt client has been updated.");
  EXPECT_EQ(gui_.LoginCount("ShowProgress"), 1u);
  EXPECT_EQ(sessionsStarted_, 0);
}

// An exception out of a step of the attempt (an allocation failure for a huge manifest, say)
// ends the attempt as a failed login, on the login thread and on the second stage's own thread.
TEST_F(LoginTest, AnExceptionInTheAttemptEndsTheLogin) {
  const struct {
    std::string user;
    std::vector<std::string> codes;
    std::string procedure;
  } cases[] = {{"plain", {}, "GetSessionIDThread"},
               {"demo", {"246810"}, "LauncherSecondStageThread"}};
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.procedure);
    main_->run.ClearError();
    gui_.codes = {c.codes.begin(), c.codes.end()};
    const bool inManifest = c.codes.empty();
    main_->login.steps.readManifest = [inManifest](SecureChannel& channel) {
      if (inManifest) throw std::bad_alloc();
      WireMessagePtr manifest = channel.ReadMessage();
      WireMessagePtr verified = channel.ReadMessage();
      return manifest && verified;
    };
    main_->login.steps.serverHandshake = [](SecureChannel&, const HandshakeRequest&) -> bool {
      throw std::bad_alloc();
    };
    EXPECT_EQ(LogIn(c.user), LAUNCH_ERROR);
    EXPECT_EQ(main_->run.error.Snapshot().message, "Could not create a session.");
    EXPECT_TRUE(capture_.Contains(" ERROR: Exception caught in " + c.procedure + " ("));
    EXPECT_FALSE(main_->login.SessionStarted());
  }
  EXPECT_EQ(sessionsStarted_, 0);
}

// The server ends a session in the pause after it started and the person chooses "try again":
// the session's threads and plug-ins end with this run, and the new login comes in a new run.
TEST_F(LoginTest, TryingAgainAfterTheSessionStartedEndsTheRun) {
  Start();
  main_->login.steps.startSession = [this](SecureChannel&) {
    ++sessionsStarted_;
    main_->run.SetError("The session was closed.", "", /*force=*/true, /*clientUpdated=*/false, 0);
    main_->run.RequestStop();
  };
  gui_.errorAnswers = {LAUNCH_STARTOVER};
  main_->options.directArg = "plain";
  EXPECT_EQ(EstablishSession(*main_), LAUNCH_STARTOVER);
  EXPECT_EQ(sessionsStarted_, 1);
  EXPECT_EQ(gui_.Count("ErrorDialog The session was closed."), 1u);
  EXPECT_EQ(handshakeRequests_.size(), 1u);  // no second login in this run
  EXPECT_EQ(gui_.Count("Deactivate"), 1u);   // the run has ended
}

// The person closes the progress window while the launch server keeps silent: the attempt's
// socket is shut down, its thread joined, and nothing of it is shown as an error.
TEST_F(LoginTest, ClosingTheProgressWindowAbortsTheAttempt) {
  AddFault("manifest", "silent");
  Start();
  std::thread person([this] {
    if (gui_.WaitProgressShown(seconds(20)) &&
        service_.log().WaitForLine("fault at step manifest", seconds(20))) {
      gui_.CloseProgressWindow();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LogIn("plain"), LAUNCH_EXIT);
  person.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(15));
  EXPECT_FALSE(main_->run.error.IsPending());
  EXPECT_EQ(sessionsStarted_, 0);
  EXPECT_TRUE(capture_.Contains(" INFO: GetNewSessionID() returning LAUNCH_EXIT.\n"));
}

// The connection ends after each message the client sends: each ends the login with an error
// and no session.
TEST_F(LoginTest, TheConnectionDroppedAfterEachMessage) {
  struct Case {
    int after;
    std::vector<std::string> codes;
  } cases[] = {{1, {}}, {2, {}}, {3, {"111111"}}, {4, {"246810"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    TestService service;
    service.config().users = service_.config().users;
    service.config().faults.push_back({"launch", "", "dropAfter", 0, 0, c.after});
    ASSERT_TRUE(service.Start());
    Main main;
    LoginGui gui;
    gui.codes = {c.codes.begin(), c.codes.end()};
    main.run.gui = &gui;
    UseLauncherSteps(main);
    LoginSettings settings;
    settings.launchHost = "127.0.0.1:" + std::to_string(service.launchPort());
    settings.presetUser = "demo";
    const LaunchResult result = main.login.GetNewSessionID(&main.exchange, settings);
    EXPECT_TRUE(result == LAUNCH_FAIL || result == LAUNCH_ERROR) << result;
    EXPECT_FALSE(main.login.SessionStarted());
  }
}

}  // namespace
