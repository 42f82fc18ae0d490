#include "app/Main.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "app/Connection.h"
#include "launcher/ServerErrors.h"

const char* LaunchResultName(int result) {
  switch (result) {
    case LAUNCH_FAIL:
      return "LAUNCH_FAIL";
    case LAUNCH_SUCCESS:
      return "LAUNCH_SUCCESS";
    case LAUNCH_EXIT:
      return "LAUNCH_EXIT";
    case LAUNCH_STARTOVER:
      return "LAUNCH_STARTOVER";
    case LAUNCH_ERROR:
      return "LAUNCH_ERROR";
    case LAUNCH_RESENDOOB:
      return "LAUNCH_RESENDOOB";
    default:
      return "Unknown";
  }
}

Main::Main()
    : login(run, factors, launchStopwatch,
            LoginSteps{[this](const std::string& host, int32_t port) {
                         return ConnectForLogin(host, port);
                       },
                       [](bqprotomsg::LauncherAuth& auth) { Handshake::FillPlatformFields(auth); },
                       [this](SecureChannel& connection) {
                         return handshake.SendMachineFactors(connection, /*launcherMode=*/true);
                       },
                       [this](SecureChannel& connection) {
                         return handshake.ReadManifest(connection, /*launcherMode=*/true);
                       },
                       [this](SecureChannel& connection, const HandshakeRequest& request) {
                         HandshakeRequest offered = request;
                         offered.printCapable = request.printCapable || transfers.OfferPrinting();
                         return handshake.ServerHandshake(connection, offered);
                       },
                       [this](SecureChannel& connection) {
                         InstallReapChildren();
                         channelThreads.StartChannelThreads(connection);
                       },
                       [this] { FillExchangeBlock(); }, [this] { ReadExchangeBlock(); }}),
      dispatcher(
          run, media, transfers,
          DispatchHooks{
              [this](const bqprotomsg::Error& error) { HandleServerError(run, error); },
              [this](const bqprotomsg::Advisory& advisory) { HandleAdvisory(run, advisory); },
              [this](const bqprotomsg::CertFile& file) {
                handshake.InstallSessionCertFile(file);
              }}),
      handshake(run, factors, media, HandshakeHooks{[this](const bqprotomsg::Error& error) {
                  HandleServerError(run, error);
                }}) {
  launchStopwatch.Start();
  if (Logger* current = logger.load()) current->SetDebugMode(false);
  exchange.userNamePtr = exchange.userName;
  exchange.spareTextPtr = exchange.spareText;
  exchange.inviteCodePtr = exchange.inviteCode;
  exchange.oobCodePtr = exchange.oobCode;
  exchange.deviceNamePtr = exchange.deviceName;
  exchange.serverEnvironmentPtr = &exchange.serverEnvironment;
  exchange.oobTypePtr = &exchange.oobType;
  exchange.idleTimeoutPtr = &exchange.idleTimeout;
  exchange.errorPendingPtr = &exchange.errorPending;
  exchange.oobVoicePtr = &exchange.oobVoice;
  exchange.oobSmsPtr = &exchange.oobSms;
  exchange.oobAppPtr = &exchange.oobApp;
  exchange.rememberPtr = &exchange.remember;
  exchange.guiOptionPtr = &exchange.guiOption;
  exchange.voiceDevices = &login.state.voiceDevices;
  exchange.smsDevices = &login.state.smsDevices;
  exchange.voiceDevicesPtr = &exchange.voiceDevices;
  exchange.smsDevicesPtr = &exchange.smsDevices;
  exchange.main = this;
}

Main::~Main() {
  // The login's thread first: it may use the connection and the channel threads.
  login.Shutdown();
  // A check the GUI module started ends, and no later one starts.
  updates.Shutdown();
  // As EndSession, without its lines: stop, wake every blocked thread, then join them all before
  // the objects they use go away. The receive thread may start display relays until it ends,
  // so the relays are joined after it.
  run.RequestStop();
  if (channel) channel->Disconnect();
  media.StopAll();
  channelThreads.Join();
  media.JoinRelays();
  ReleaseConnection();
}

// A text into one of the block's 256-byte fields, always terminated.
static void CopyText(char (&field)[256], const std::string& text) {
  const size_t n = std::min(text.size(), sizeof field - 1);
  memcpy(field, text.data(), n);
  field[n] = '\0';
}

void Main::FillExchangeBlock() {
  CopyText(exchange.userName, login.state.userName);
  CopyText(exchange.spareText, login.state.spareText);
  CopyText(exchange.inviteCode, login.state.inviteCode);
  CopyText(exchange.oobCode, login.state.oobCode);
  CopyText(exchange.deviceName, login.state.deviceName);
  exchange.serverEnvironment = login.state.serverEnvironment;
  exchange.oobType = login.state.oobType;
  exchange.idleTimeout = run.idleTimeout;
  exchange.errorPending = run.error.IsPending();
  exchange.oobVoice = login.state.oobVoice;
  exchange.oobSms = login.state.oobSms;
  exchange.oobApp = login.state.oobApp;
  exchange.remember = login.state.remember;
  exchange.guiOption = options.guiOption;
  exchange.updateChecksOn = updateControlMode == 1;
}

void Main::ReadExchangeBlock() {
  // The module may have filled a field to the brim: never read past it.
  auto text = [](const char(&field)[256]) { return std::string(field, strnlen(field, 256)); };
  login.state.userName = text(exchange.userName);
  login.state.spareText = text(exchange.spareText);
  login.state.inviteCode = text(exchange.inviteCode);
  login.state.oobCode = text(exchange.oobCode);
  login.state.deviceName = text(exchange.deviceName);
  login.state.oobType = exchange.oobType;
  run.idleTimeout = exchange.idleTimeout;
  login.state.remember = exchange.remember;
}

SecureChannel* Main::ConnectForLogin(const std::string& host, int32_t port) {
  return ConnectToServer(*this, host, port) ? channel.get() : nullptr;
}

void Main::CheckForUpdate(bool interactive) {
  // The install log of this build's launch host names the directory; launchHost itself is the
  // main thread's, and this may run on the GUI module's thread.
  updates.CheckForUpdate(interactive, FindInstallDirectory(BQ_SERVER));
}

void Main::CloseChannel() {
  MAIN_LOG_INFO(*this, "Main: Closing SSL Connection.");
  if (!channel) return;
  // Wakes any reader; the descriptor stays open until the TLS objects are freed.
  channel->Disconnect();
  if (tcpSocket && tcpSocket->Descriptor() != -1) {
    MAIN_LOG_ERROR(*this, "The SSL connection has not been properly disconnected before deletion.");
  }
  ReleaseConnection();
}

void Main::ReleaseConnection() {
  if (channel) {
    channel->Shutdown();
    channel.reset();
  }
  if (tcpSocket) tcpSocket->Close();
}

void ReapChildren(int) {
  const int saved = errno;
  int status;
  while (waitpid(0, &status, WNOHANG) > 0) {
  }
  errno = saved;
}

void InstallReapChildren() {
  struct sigaction action = {};
  action.sa_handler = ReapChildren;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &action, nullptr);
}
