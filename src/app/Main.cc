#include "app/Main.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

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
    : dispatcher(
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
  exchange.voiceDevices = &login.voiceDevices;
  exchange.smsDevices = &login.smsDevices;
  exchange.voiceDevicesPtr = &exchange.voiceDevices;
  exchange.smsDevicesPtr = &exchange.smsDevices;
  exchange.main = this;
}

Main::~Main() {
  // A check the GUI module started ends first, and no later one starts.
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
  CopyText(exchange.userName, login.userName);
  CopyText(exchange.spareText, login.spareText);
  CopyText(exchange.inviteCode, login.inviteCode);
  CopyText(exchange.oobCode, login.oobCode);
  CopyText(exchange.deviceName, login.deviceName);
  exchange.serverEnvironment = login.serverEnvironment;
  exchange.oobType = login.oobType;
  exchange.idleTimeout = run.idleTimeout;
  exchange.errorPending = run.error.IsPending();
  exchange.oobVoice = login.oobVoice;
  exchange.oobSms = login.oobSms;
  exchange.oobApp = login.oobApp;
  exchange.remember = login.remember;
  exchange.guiOption = options.guiOption;
  exchange.updateChecksOn = updateControlMode == 1;
}

void Main::ReadExchangeBlock() {
  // The module may have filled a field to the brim: never read past it.
  auto text = [](const char(&field)[256]) { return std::string(field, strnlen(field, 256)); };
  login.userName = text(exchange.userName);
  login.spareText = text(exchange.spareText);
  login.inviteCode = text(exchange.inviteCode);
  login.oobCode = text(exchange.oobCode);
  login.deviceName = text(exchange.deviceName);
  login.oobType = exchange.oobType;
  run.idleTimeout = exchange.idleTimeout;
  login.remember = exchange.remember;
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
