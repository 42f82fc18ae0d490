/*
 * Turns the launch options into a session: proxy settings first, then either a direct connection
 * or the launcher's login loop, and for each server connection TCP, an optional proxy tunnel and
 * TLS. The functions share Main, which holds the socket, the channel, the proxy credentials and
 * the recorded error. ConnectToServer records why a step failed, and the routes read that record
 * to show it in a dialog. The socket is also published to the login, so that an abort can reach a
 * connection attempt in progress.
 */
#include "app/Connection.h"

#include <cctype>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "app/Main.h"
#include "net/Proxy.h"

namespace {

constexpr int HTTP_PROXY_AUTH_REQUIRED = 407;
constexpr int CREDENTIAL_SIZE = 256;

// Drops a quote around the text: the leading one, then a matching trailing one.
std::string StripQuotes(std::string text) {
  // Text of a single character is left alone, so a lone quote stays. An opening quote without its
  // partner is still dropped: 'abc becomes abc.
  if (text.size() > 1 && (text[0] == '"' || text[0] == '\'')) {
    const char quote = text[0];
    text.erase(0, 1);
    if (text.size() > 1 && text.back() == quote) text.pop_back();
  }
  return text;
}

std::string EnsureScheme(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if (isalnum(c) || c == '+' || c == '-' || c == '.') continue;
    if (text.compare(i, 3, "://") == 0) return text;
    break;
  }
  return "http://" + text;
}

// Where a connection went, as the person reads it in an error: "host:port".
std::string Endpoint(const std::string& host, uint16_t port) {
  return host + ":" + std::to_string(port);
}

void SetProgressText(Main& main, const char* text) {
  if (main.run.gui) main.run.gui->SetProgressText(text);
}

// Once per progress window: the login's attempt may hide it as well.
void HideProgress(Main& main) { main.login.HideProgress(); }

// The launcher route: logins until one succeeds, fails or the user stops.
LaunchResult LauncherRoute(Main& main) {
  MAIN_LOG_INFO(main, "Going into launcher mode");
  main.login.state.launcherUsed = true;
  LoginSettings settings;
  settings.launchHost = main.launchHost;
  settings.launchPort = main.serverPort;
  settings.presetUser = main.options.directArg;
  settings.overrideHost = main.options.overrideHost;
  settings.printCapable = main.printCapable;
  settings.replyTimeout = main.connectTimeout;
  // A pass ends the route with a return, or comes round again when the result is LAUNCH_STARTOVER,
  // whether the login gave it or the user chose it in the error dialog.
  for (;;) {
    LaunchResult r = main.login.GetNewSessionID(&main.exchange, settings);
    MAIN_LOG_INFO(main, "GetNewSessionID returned " << LaunchResultName(r));
    bool shown = false;
    if (r == LAUNCH_FAIL || r == LAUNCH_ERROR) {
      if (main.run.error.IsPending()) {
        const ErrorReport report = main.run.error.Snapshot();
        // This message is a marker for a requested quit, not an error to show, so the route ends
        // without a dialog.
        if (report.message == "app exit") {
          MAIN_LOG_INFO(main, "Politely asked to quit.  Closing.");
          main.EndSession();
          return LAUNCH_FAIL;
        }
        main.FillExchangeBlock();
        // The user's answer replaces the login's result. With no error pending there is no dialog,
        // r keeps its failure value and the test below ends the route.
        r = main.run.gui->ShowErrorDialog(report.message.c_str(),
                                          main.login.state.serverEnvironment, report.code,
                                          report.detail.c_str(), report.clientUpdated);
        MAIN_LOG_INFO(main, "Error dialog result is " << LaunchResultName(r));
        shown = true;
      }
      if (r != LAUNCH_STARTOVER) {
        MAIN_LOG_ERROR(main, "Failed to establish session.  Exiting.");
        main.EndSession();
        return LAUNCH_FAIL;
      }
      if (main.login.SessionStarted()) {
        // The session of this attempt started its threads and plug-ins: they end with this
        // run, and the new login gets a run of its own.
        MAIN_LOG_INFO(main, "Login: the session had started; trying again in a new run.");
        main.EndSession();
        return LAUNCH_STARTOVER;
      }
    }
    // Reached only when the login itself returned LAUNCH_EXIT: the same answer from the error
    // dialog has already left above as LAUNCH_FAIL.
    if (r == LAUNCH_EXIT) {
      main.EndSession();
      return LAUNCH_EXIT;
    }
    // The error the user has seen is forgotten; one recorded meanwhile is kept.
    if (shown) {
      main.run.ClearError();
    } else {
      main.run.error.ClearUnlessPending();
    }
    // What was typed or received for this attempt must not leak into the next. A preset user name
    // survives, because settings hands it to every login again.
    main.login.state.spareText.clear();
    main.login.state.userName.clear();
    main.login.state.inviteCode.clear();
    if (r != LAUNCH_STARTOVER) return LAUNCH_SUCCESS;
  }
}

// Over the TCP connection to the proxy, before TLS: asks the proxy to open a tunnel to the
// server (HTTP CONNECT), and on a 407 answer asks the user for proxy credentials. Returns 1
// when the tunnel is open, 0 on failure (error recorded), -1 when the user gave credentials
// and the connection must be made again.
int ProxyTunnel(Main& main, const std::string& host, int32_t port) {
  // The credentials come from Main, so the call made after the dialog sends what the user typed. A
  // second 407 simply leads to the dialog again.
  MAIN_LOG_INFO(main, "Proxy: Request CONNECT to BQ server: " << host);
  int status = -1;
  const ProxyError failure = ProxyConnect(*main.tcpSocket, host, port, main.proxyUser,
                                          main.proxyPassword, &status, main.connectTimeout);
  if (!failure) return 1;
  // Without a GUI nobody can be asked, so a 407 is then reported like other proxy failures, with
  // the reason from ProxyConnect.
  if (status == HTTP_PROXY_AUTH_REQUIRED && main.run.gui) {
    MAIN_LOG_INFO(main, "Proxy: Showing proxy authentication dialog to get user credentials.");
    char user[CREDENTIAL_SIZE] = {};
    char password[CREDENTIAL_SIZE] = {};
    if (main.run.gui->AskProxyCredentials(user, sizeof user, password, sizeof password)) {
      // strnlen stops at the end of the buffer, so an answer that fills all 256 bytes without a
      // terminator is still read within bounds.
      main.proxyUser.assign(user, strnlen(user, sizeof user));
      main.proxyPassword.assign(password, strnlen(password, sizeof password));
      return -1;
    }
    MAIN_LOG_ERROR(main, "Proxy: Cannot connect to proxy without username/password");
    SetProgressText(main, "Cannot connect without proxy credentials.  Aborting...\r\n");
    HideProgress(main);
    main.run.SetError("Failed to connect to proxy server",
                      "Username and password are required for proxy.",
                      /*force=*/true, /*clientUpdated=*/false, 0);
    return 0;
  }
  // The password is forgotten but the user name is kept for a later attempt.
  main.proxyPassword.clear();
  SetProgressText(main, "Proxy failed to establish connection to server.\r\n");
  MAIN_LOG_ERROR(main, "Proxy: Failed to establish connection to BQ server.  Aborting.");
  main.run.SetError("Proxy failed to connect to server:", *failure, /*force=*/true,
                    /*clientUpdated=*/false, 0);
  return 0;
}

}  // namespace

// A scheme without a well-known port and with none given yields port 0, which counts as unusable.
// The outputs may already be written when false is returned, so callers should use them only after
// true.
bool ProxyEndpoint(const std::string& proxyHost, std::string* host, uint16_t* port) {
  try {
    const Poco::URI uri(proxyHost);
    if (uri.getHost().empty()) return false;
    *host = uri.getHost();
    *port = uri.getPort();  // the scheme's well-known port when none is given
    return *port != 0;
  } catch (const Poco::Exception&) {
    return false;
  }
}

// An empty option leaves the setting as it was. The proxy can be switched off here but not on.
void ApplyProxyOptions(Main& main) {
  if (!main.options.proxyUrl.empty()) {
    main.proxyHost = EnsureScheme(StripQuotes(main.options.proxyUrl));
  }
  if (!main.options.proxyUser.empty()) main.proxyUser = main.options.proxyUser;
  if (!main.options.proxyPassword.empty()) main.proxyPassword = main.options.proxyPassword;
  if (main.options.noProxy != 0) main.useProxy = false;
}

LaunchResult EstablishSession(Main& main) {
  if (!main.options.urlArg.empty()) MAIN_LOG_INFO(main, "Processing url argument.");
  if (!main.options.hostArg.empty()) MAIN_LOG_INFO(main, "Processing host argument.");
  MAIN_LOG_INFO(main, "Launch server specified as " << main.launchHost);
  // Checked before either route starts, because both call the GUI's error dialog without testing
  // the pointer.
  if (main.run.gui == nullptr) {
    MAIN_LOG_ERROR(main, "Client files are corrupted or missing.");
    return LAUNCH_EXIT;
  }
  // A directArg without a session id does not select the direct route; the launcher then uses it
  // as the preset user name.
  const bool direct =
      main.options.pingTest || (!main.options.directArg.empty() && !main.options.sessionId.empty());
  if (!direct) return LauncherRoute(main);

  MAIN_LOG_INFO(main, "Going into non-launcher mode");
  main.login.state.launcherUsed = false;
  main.login.state.sessionId = main.options.sessionId;
  if (ConnectToServer(main, main.launchHost, main.serverPort)) return LAUNCH_SUCCESS;
  MAIN_LOG_INFO(main, "Could not connect to server, exiting.");
  const ErrorReport report = main.run.error.Snapshot();
  main.FillExchangeBlock();
  // The dialog's answer is ignored: the direct route is not retried.
  main.run.gui->ShowErrorDialog(report.message.c_str(), main.login.state.serverEnvironment,
                                report.code, report.detail.c_str(), /*clientUpdated=*/false);
  main.EndSession();
  return LAUNCH_FAIL;
}

bool ConnectToServer(Main& main, const std::string& hostArgument, int32_t portArgument) {
  std::string host = hostArgument;
  int32_t port = portArgument;
  // A port in the host text wins over the argument: "localhost:5000" with port 1 connects to
  // localhost on 5000.
  const size_t colon = host.find(':');
  if (colon != std::string::npos) {
    port = atoi(host.c_str() + colon + 1);
    host.erase(colon);
  }
  main.run.outgoingQueue.Open();
  if (main.channel) main.CloseChannel();
  // The old socket is withdrawn from the login before the assignment below destroys it; otherwise
  // an abort from another thread could shut down a freed object.
  main.login.PublishSocket(nullptr);
  main.tcpSocket = std::make_unique<TcpSocket>();
  // A login attempt that is aborted from now on shuts this socket down.
  if (!main.login.PublishSocket(main.tcpSocket.get())) return false;
  if (main.run.gui) main.run.gui->SetProgressFraction(1.0f / 9);

  // target is where TCP goes, the proxy when one is in use. host and port keep naming the server,
  // for the CONNECT request, the TLS step and the TLS error text.
  std::string target = host;
  uint16_t targetPort = static_cast<uint16_t>(port);
  const bool viaProxy = main.useProxy && !main.proxyHost.empty();
  if (viaProxy) {
    if (!ProxyEndpoint(main.proxyHost, &target, &targetPort)) {
      MAIN_LOG_ERROR(main, "Proxy: The proxy address is not usable.");
      main.run.SetError("Proxy failed to connect to server:", "The proxy address is not usable.",
                        /*force=*/true, /*clientUpdated=*/false, 0);
      return false;
    }
    MAIN_LOG_INFO(main, "Proxy: Connecting to proxy server: " << target << ":" << targetPort);
  }
  // Comes round again only after ProxyTunnel returned -1. The same TcpSocket object then connects
  // to the proxy anew, and the new credentials go out with the next CONNECT.
  for (;;) {
    MAIN_LOG_STATUS(main, (main.login.state.launcherUsed ? "" : "[1/9]")
                              << "Establishing Secure Session With " << target << " Port "
                              << targetPort);
    SetProgressText(main, "Establishing secure session with server.\r\n");
    if (!main.tcpSocket->Connect(target, targetPort, main.connectTimeout)) {
      MAIN_LOG_ERROR(main, "Socket failed to connect to " << target << ".  Aborting...");
      SetProgressText(main, "Socket failed to connect.  Aborting...\r\n");
      HideProgress(main);
      main.run.SetError("Failed to connect to server: ",
                        Endpoint(target, targetPort) + " (" + main.tcpSocket->FailureReason() + ")",
                        /*force=*/true, /*clientUpdated=*/false, 0);
      return false;
    }
    main.tcpSocket->SetNoDelay(true);
    // Connecting can take up to the time-out, so the abort is checked again here. An aborted
    // attempt returns without recording an error of its own.
    if (!main.login.PublishSocket(main.tcpSocket.get())) return false;  // aborted meanwhile
    if (!viaProxy) break;
    const int tunnel = ProxyTunnel(main, host, port);
    if (tunnel == 1) break;
    if (tunnel == 0) return false;
  }

  // The channel works on main.tcpSocket through a plain pointer, so the socket must outlive it.
  // That is why CloseChannel comes before the socket is replaced at the top of this function.
  main.channel = std::make_unique<SecureChannel>(".", main.connectTimeout);
  const bool useMachineCertificate =
      SecureChannel::VerifyMachineCertificate(SPECIFIC_CLIENT_FILE, BQ_SERVICE_DOMAIN);
  // TLS is given the fixed service domain as the server's name, not the host that was dialled, so
  // a server reached as localhost is still asked for as BQ_SERVICE_DOMAIN.
  if (main.channel->Connect(main.tcpSocket.get(), BQ_SERVICE_DOMAIN, useMachineCertificate, host)) {
    return true;
  }
  SetProgressText(main, "Failed to create SSL connection.\r\n");
  MAIN_LOG_ERROR(main, "Failed to create SSL connection.  Aborting.");
  // The failed channel is kept, since its FailureReason goes into the text. The next
  // ConnectToServer closes it.
  main.run.SetError("Failed to create SSL connection.",
                    "Socket connected, but not secured. Server " +
                        Endpoint(host, static_cast<uint16_t>(port)) + ": " +
                        main.channel->FailureReason() + ".",
                    /*force=*/true, /*clientUpdated=*/false, 0);
  return false;
}
