// The application object of one run: it holds each subsystem's object and the connection, and
// runs the run (Run, WaitLoop, EndSession) on the main thread.
#ifndef BQCLI_APP_MAIN_H_
#define BQCLI_APP_MAIN_H_

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "BuildConfig.h"
#include "app/ConsoleHoldingGui.h"
#include "app/GuiModule.h"
#include "app/LaunchOptions.h"
#include "bq/ClientGui.h"
#include "factors/MachineFactorStore.h"
#include "launcher/Login.h"
#include "media/MediaRelays.h"
#include "net/SecureChannel.h"
#include "net/TcpSocket.h"
#include "proto/Clock.h"
#include "run/RunContext.h"
#include "session/ChannelThreads.h"
#include "session/Handshake.h"
#include "transfer/Dispatcher.h"
#include "transfer/Transfers.h"
#include "update/UpdateChecker.h"

// Lines written by the operations of Main also go to the server as Log messages.
#define MAIN_LOG(main, level, expr) RUN_LOG((main).run, level, expr)
#define MAIN_LOG_ERROR(main, expr) MAIN_LOG(main, LogLevel::ERROR, expr)
#define MAIN_LOG_INFO(main, expr) MAIN_LOG(main, LogLevel::INFO, expr)
#define MAIN_LOG_DEBUG(main, expr) MAIN_LOG(main, LogLevel::DEBUG, expr)
#define MAIN_LOG_STATUS(main, expr) MAIN_LOG(main, LogLevel::STATUS, expr)

const char* LaunchResultName(int result);

// One run of the client. Created by main for each run of its restart loop; everything a run
// starts (threads, connection) has ended when EndSession or the destructor returns. Each
// subsystem keeps its state in its own member; what they share is the run context. Unless a
// comment says otherwise a field is used by the main thread, or by the one thread that sets up
// a connection while no channel thread runs.
class Main {
 public:
  // The launch server host of this build, with an optional ":port".
  static constexpr const char* BQ_SERVER = BQ_LAUNCH_HOST;

  Main();
  ~Main();
  Main(const Main&) = delete;
  Main& operator=(const Main&) = delete;

  LaunchResult Run();
  // Waits, once a second on the main thread, for an error to show or the session to end.
  LaunchResult WaitLoop();
  // Ends the session: stops what runs, closes the connection, logs the statistics and closes
  // the log. Safe to call more than once.
  void EndSession();
  void CloseChannel();
  // The update check (see UpdateChecker::CheckForUpdate), with the files in the installation
  // directory. Main thread at start, or the GUI module's thread when it asks.
  void CheckForUpdate(bool interactive);
  // Clears the embedded browser cache of other platforms; there is none on Linux.
  static bool ClearCache() { return false; }

  // Copies the run's texts and flags into the exchange block before a GUI call, and back
  // after the dialogs that change them.
  void FillExchangeBlock();
  void ReadExchangeBlock();

  // Declared first: every subsystem below holds it, so it is made before and destroyed after
  // them.
  RunContext run;
  // The GUI module may start a check on its own thread at any time; the destructor waits for it
  // before anything the check uses goes away.
  UpdateChecker updates{run};
  LaunchOptions options;
  // The machine factors of this run: collected in the background, read by the senders.
  MachineFactorStore factors;
  // The login at the launch server; its attempt's thread uses the objects declared after it
  // only through Main, and is joined first by the destructor.
  Login login;
  MediaRelays media{run};
  Transfers transfers{run};
  Dispatcher dispatcher;
  Handshake handshake;
  // After the objects its threads use: destroyed (and joined) before them.
  ChannelThreads channelThreads{run, transfers, media, dispatcher};

  // ---- The connection (set up by ConnectToServer) ----
  std::string launchHost = BQ_SERVER;
  uint16_t serverPort = 443;
  bool useProxy = true;
  std::string proxyHost;
  int32_t proxyPort = 0;
  std::string proxyUser;
  std::string proxyPassword;
  // How long the TCP connect, the proxy exchange and the TLS handshake may each wait.
  std::chrono::milliseconds connectTimeout = CONNECT_TIMEOUT;
  std::unique_ptr<TcpSocket> tcpSocket;
  std::unique_ptr<SecureChannel> channel;

  Stopwatch launchStopwatch;
  std::chrono::milliseconds waitLoopPeriod{1000};  // how often the wait loop looks
  time_t runStartTime = 0;
  int32_t updateControlMode = ReadUpdateControlMode();
  bool pingTestMode = false;
  bool printCapable = false;  // offer print jobs even without a printer (a CUPS destination)

  // Handed to the GUI module by address; it outlives every call into the module.
  GuiExchangeBlock exchange = {};
  std::unique_ptr<GuiModule> guiModule;  // gives the GUI object back to its module on destruction
  // What run.gui points to: the module's object behind the console-holding front.
  std::unique_ptr<ConsoleHoldingGui> guiFront;

  // The login's way to connect: ConnectToServer, then the channel or null.
  SecureChannel* ConnectForLogin(const std::string& host, int32_t port);

 private:
  void ReleaseConnection();
};

// Installs the SIGCHLD handler that reaps every ended child of the process.
void InstallReapChildren();
// The SIGCHLD handler: waits, without blocking, for any child until none is left.
void ReapChildren(int signal);

#endif  // BQCLI_APP_MAIN_H_
