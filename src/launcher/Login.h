// The login at the launch server: the login and one-time-code windows on the main thread, and
// one attempt at a time on a thread of its own (the launch conversation, then the second stage
// that joins the session server).
#ifndef BQCLI_LAUNCHER_LOGIN_H_
#define BQCLI_LAUNCHER_LOGIN_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "bq/ClientGui.h"
#include "factors/MachineFactorStore.h"
#include "launcher/LoginState.h"
#include "net/Deadline.h"
#include "net/SecureChannel.h"
#include "net/TcpSocket.h"
#include "proto/Clock.h"
#include "run/RunContext.h"
#include "session/Handshake.h"

// What the login needs from the layers around it; Main supplies each, tests their own.
struct LoginSteps {
  // Opens a connection to host (a ":port" suffix overrides port), replacing the run's previous
  // one; the channel, owned by the run, or null after the failure was recorded. It hands its
  // socket to Login::PublishSocket as soon as the socket exists.
  std::function<SecureChannel*(const std::string& host, int32_t port)> connect;
  // The platform fields of the LauncherAuth, as the session handshake fills them.
  std::function<void(bqprotomsg::LauncherAuth&)> fillPlatformFields;
  std::function<bool(SecureChannel&)> sendMachineFactors;  // launcher mode
  std::function<bool(SecureChannel&)> readManifest;        // launcher mode
  std::function<bool(SecureChannel&, const HandshakeRequest&)> serverHandshake;
  // Starts the session over channel: the child reaper and the channel threads.
  std::function<void(SecureChannel&)> startSession;
  // Refill the GUI exchange block from the run before a window, and read it back after.
  std::function<void()> fillExchangeBlock;
  std::function<void()> readExchangeBlock;
};

// Where and as whom the login runs.
struct LoginSettings {
  std::string launchHost;  // an optional ":port" suffix overrides launchPort
  int32_t launchPort = 443;
  std::string presetUser;    // the launch options' user name, usually empty
  std::string overrideHost;  // replaces the session host the launch server names
  bool printCapable = false;
  // How long the launch server has to answer a one-time code: the bound of the set-up's other
  // waits.
  std::chrono::milliseconds replyTimeout = CONNECT_TIMEOUT;
};

// Owned by Main. GetNewSessionID runs on the main thread; an attempt's thread is always joined
// before the main thread reads what it wrote or starts anything else, and before the
// destructor returns.
class Login {
 public:
  Login(RunContext& run, MachineFactorStore& factors, Stopwatch& launchStopwatch,
        LoginSteps loginSteps);
  ~Login();
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;

  // Logs the user in and, when the launch server grants a session, starts it. LAUNCH_SUCCESS
  // only with the session running; needs the run's GUI. block is the run's exchange block.
  LaunchResult GetNewSessionID(GuiExchangeBlock* block, const LoginSettings& settings);

  // The connection set-up names the socket it connects (null when it lets go of it), on the
  // thread that connects. False when the attempt has been aborted: the caller gives up.
  bool PublishSocket(TcpSocket* socket);
  // Closes the progress window of the attempt, once: later calls for the same window do
  // nothing. Any thread.
  void HideProgress();
  // Aborts a running attempt and joins its thread. Main thread.
  void Shutdown();

  // Whether the session's channel threads were started. After the attempt was joined.
  bool SessionStarted() const { return sessionStarted_.load(); }

  LoginState state;
  // Set at construction; tests replace single steps before GetNewSessionID.
  LoginSteps steps;

 private:
  LaunchResult ShowProgressWindow(GuiExchangeBlock* block);
  LaunchResult OobExchange(GuiExchangeBlock* block, const LoginSettings& settings);
  LaunchResult FinishLogin();
  // Waits on the attempt's thread, behind the progress window, for the launch server's answer
  // to a one-time code (*reply, null when none came within the limit or the connection
  // failed). LAUNCH_SUCCESS once the wait is over, else the window's result when the person
  // closed it.
  LaunchResult AwaitCodeReply(GuiExchangeBlock* block, SecureChannel& channel,
                              std::chrono::milliseconds limit, WireMessagePtr* reply);
  // Runs body on the attempt's thread, named procedure; false (error recorded, window hidden)
  // when the thread cannot be created. An exception that leaves body ends the attempt the
  // same way.
  bool StartAttempt(const char* procedure, std::function<void()> body);
  // Shuts the attempt's socket down, which wakes a blocked connect, handshake or read.
  void AbortAttempt();
  void JoinAttempt();
  bool Aborted() const { return aborted_.load(); }

  int GetSessionIDThread(const LoginSettings& settings);
  int LauncherSecondStageThread(const LoginSettings& settings);
  bool SendLauncherAuth(SecureChannel& channel);

  RunContext& run_;
  MachineFactorStore& factors_;
  Stopwatch& launchStopwatch_;

  std::thread attempt_;               // main thread only
  std::string lastTypedName_;         // main thread only: offered first at the next login
  std::atomic<bool> aborted_{false};  // set by the main thread, read by the attempt
  std::mutex socketMutex_;            // guards socket_: the attempt publishes, main shuts down
  TcpSocket* socket_ = nullptr;
  // The launch connection's socket, owned by the run: kept by the first attempt for the wait
  // on the code's answer.
  TcpSocket* launchSocket_ = nullptr;
  std::atomic<bool> progressHidden_{false};  // the current progress window was hidden
  std::atomic<bool> sessionStarted_{false};
  // The launch-server connection, owned by the run: written by the attempt, used by the main
  // thread's one-time-code exchange after the join.
  SecureChannel* launchChannel_ = nullptr;
  // The attempt's own copy of the login state, made when it starts; what it learns from the
  // server goes back into state when it has been joined.
  LoginState attemptState_;
};

#endif  // BQCLI_LAUNCHER_LOGIN_H_
