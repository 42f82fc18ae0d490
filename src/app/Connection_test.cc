/*
 * Exercises connection set-up against real loopback peers: a TLS echo server, listeners that
 * refuse or stay silent, and a tinyproxy process. The fixture gives each test its own installation
 * directory, a Main and a GUI that records calls and plays back prepared answers. Tests call
 * ConnectToServer or EstablishSession and then check three places: the error recorded in Main, the
 * calls the GUI saw and the captured log. The proxy tests are skipped where tinyproxy is not
 * installed.
 */
#include "app/Connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/Main.h"
#include "app/testing/RecordingGui.h"
#include "log/testing/LogCapture.h"
#include "net/Proxy.h"
#include "net/testing/Blackhole.h"
#include "net/testing/TempDir.h"
#include "net/testing/TinyProxy.h"
#include "net/testing/TlsTestServer.h"

namespace {

// A Main working in an installation directory of its own that holds the client's
// certificates, as the client runs in its installation directory.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {CA_BUNDLE_FILE, GENERIC_CLIENT_FILE}) {
      install_.CopyIn(TestDataPath(name), name);
    }
    ASSERT_NE(getcwd(oldDir_, sizeof oldDir_), nullptr);
    ASSERT_EQ(chdir(install_.path().c_str()), 0);
    // Built after the change of directory, so that relative paths used by Main lead into the
    // installation directory.
    main_ = std::make_unique<Main>();
    main_->run.gui = &gui_;
  }
  void TearDown() override {
    // Main goes first, while the directory is still current and gui_, which it only points to, is
    // alive. The old directory is restored before install_ is destroyed with the fixture.
    main_.reset();
    ASSERT_EQ(chdir(oldDir_), 0);
  }

  // The channel carries a message to the echo server and back.
  void ExpectEcho() {
    ASSERT_TRUE(main_->channel);
    WireMessage message;
    message.mutable_cancel();
    ASSERT_TRUE(main_->channel->WriteMessage(message));
    WireMessagePtr back = main_->channel->ReadMessage();
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->has_cancel());
  }

  LogCapture capture_;
  TempDir install_;
  RecordingGui gui_;
  std::unique_ptr<Main> main_;
  char oldDir_[4096];
};

TEST_F(ConnectionTest, DirectWithThePortInTheHostName) {
  TlsTestServer server;
  server.ServeOne(EchoSession);
  // The port argument 1 is a decoy: the echo succeeds only if the port in the host text overrides
  // it.
  ASSERT_TRUE(ConnectToServer(*main_, "localhost:" + std::to_string(server.port()), 1));
  ExpectEcho();
  // The client side closes first, which ends the echo session that Join waits for.
  main_->CloseChannel();
  server.Join();
  EXPECT_TRUE(capture_.Contains(" STATUS: [1/9]Establishing Secure Session With localhost Port " +
                                std::to_string(server.port()) + "\n"));
  EXPECT_EQ(gui_.Count("ProgressText Establishing secure session with server."), 1u);
  EXPECT_FALSE(capture_.Contains("Proxy:"));
  // The client dialled localhost, yet the name sent in the TLS handshake is the service domain.
  EXPECT_EQ(server.seen().serverName, BQ_SERVICE_DOMAIN);
}

TEST_F(ConnectionTest, FailuresRecordTheirForcedErrors) {
  // An earlier unforced error is planted, so the checks below also prove that a forced error
  // replaces one already recorded.
  main_->run.SetError("earlier", "error", false, false, 5);
  uint16_t closedPort;
  {
    // The listener picks a free port and gives it up at the end of the block, so connecting there
    // is refused at once.
    LoopbackListener gone;
    closedPort = gone.port();
  }
  EXPECT_FALSE(ConnectToServer(*main_, "127.0.0.1", closedPort));
  ErrorReport report = main_->run.error.Snapshot();
  EXPECT_EQ(report.message, "Failed to connect to server: ");
  // The person reads where the client tried to go and why it failed.
  EXPECT_EQ(report.detail, "127.0.0.1:" + std::to_string(closedPort) + " (Connection refused)");
  EXPECT_TRUE(capture_.Contains(" ERROR: Socket failed to connect to 127.0.0.1.  Aborting...\n"));
  EXPECT_EQ(gui_.Count("HideProgress"), 1u);

  // A server whose certificate the client does not trust.
  TlsTestServer::Config untrusted;
  untrusted.certificate = "other-ca-server.crt";
  untrusted.key = "other-ca-server.key";
  TlsTestServer server(untrusted);
  server.ServeOne(EchoSession);
  EXPECT_FALSE(ConnectToServer(*main_, "localhost", server.port()));
  server.Join();
  report = main_->run.error.Snapshot();
  EXPECT_EQ(report.message, "Failed to create SSL connection.");
  EXPECT_EQ(report.detail,
            "Socket connected, but not secured. Server localhost:" + std::to_string(server.port()) +
                ": the server's certificate was not accepted: unable to get "
                "local issuer certificate.");
  EXPECT_TRUE(capture_.Contains(" ERROR: Failed to create SSL connection.  Aborting.\n"));
}

// A far side that takes the connection, or not even that, and never answers: each set-up step
// ends at the run's time-out with its own error and one line naming the time-out.
TEST_F(ConnectionTest, SilentFarSidesEndAtTheTimeOut) {
  Blackhole blackhole;
  ASSERT_TRUE(blackhole.ready());
  LoopbackListener silent;  // completes the TCP connection, never accepts or answers
  const std::string silentPort = std::to_string(silent.port());
  // Each case stalls a different step: the TCP connection, the proxy's answer to CONNECT and the
  // TLS handshake. In the proxy case port 443 is only named in the request; nothing connects to
  // it, because the silent listener plays the proxy.
  struct Case {
    const char* name;
    uint16_t port;
    std::string proxy;
    std::string message, detail, timeOutLine;
  } cases[] = {
      {"TCP connect", blackhole.port(), "", "Failed to connect to server: ",
       "127.0.0.1:" + std::to_string(blackhole.port()) + " (no answer within 0.3 seconds)",
       " ERROR: ERROR: Connecting to 127.0.0.1 port " + std::to_string(blackhole.port()) +
           " timed out after 0.3 seconds.\n"},
      {"proxy exchange", 443, "http://127.0.0.1:" + silentPort,
       "Proxy failed to connect to server:", PROXY_NO_RESPONSE,
       " ERROR: Proxy: CONNECT exchange timed out after 0.3 seconds.\n"},
      {"TLS handshake", silent.port(), "", "Failed to create SSL connection.",
       "Socket connected, but not secured. Server 127.0.0.1:" + silentPort +
           ": no answer within 0.3 seconds.",
       " ERROR: ERROR: TLS handshake timed out after 0.3 seconds.\n"},
  };
  // 300 milliseconds is what the expected texts print as "0.3 seconds", so the two must change
  // together.
  main_->connectTimeout = std::chrono::milliseconds(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that a time-out line of an earlier case cannot satisfy this
    // one.
    LogCapture capture;
    // The assignment also clears the proxy again: the TLS case after the proxy case must connect
    // directly.
    main_->proxyHost = c.proxy;
    EXPECT_FALSE(ConnectToServer(*main_, "127.0.0.1", c.port));
    const ErrorReport report = main_->run.error.Snapshot();
    EXPECT_EQ(report.message, c.message);
    EXPECT_EQ(report.detail, c.detail);
    EXPECT_TRUE(capture.Contains(c.timeOutLine)) << capture.Text();
  }
}

class ProxyConnectionTest : public ConnectionTest {
 protected:
  // The skip returns before the base SetUp, so no Main is built on a machine without the proxy
  // program.
  void SetUp() override {
    if (access(TinyProxy::PROGRAM, X_OK) != 0) {
      GTEST_SKIP() << TinyProxy::PROGRAM
                   << " is not installed (scripts/deps.sh --test installs it)";
    }
    ConnectionTest::SetUp();
  }
  TinyProxy proxy_;
};

TEST_F(ProxyConnectionTest, CredentialsAskedAfter407AndTheRequestRepeated) {
  TlsTestServer server;
  // Serving one connection is enough: the CONNECT answered with 407 ends at the proxy, and only
  // the repeated one reaches this server.
  server.ServeOne(EchoSession);
  ASSERT_TRUE(proxy_.Start(server.port(), "bquser", "s3cret"));
  main_->proxyHost = "http://127.0.0.1:" + std::to_string(proxy_.port());
  gui_.proxyUser = "bquser";
  gui_.proxyPassword = "s3cret";
  ASSERT_TRUE(ConnectToServer(*main_, "localhost", server.port()));
  ExpectEcho();
  main_->CloseChannel();
  server.Join();
  // One dialog means that the first request went out without credentials, got the 407, and the
  // second was accepted with the typed ones.
  EXPECT_EQ(gui_.Count("AskProxyCredentials"), 1u);
  EXPECT_TRUE(capture_.Contains(" INFO: Proxy: Connecting to proxy server: 127.0.0.1:" +
                                std::to_string(proxy_.port()) + "\n"));
  EXPECT_TRUE(capture_.Contains(" INFO: Proxy: Request CONNECT to BQ server: localhost\n"));
  EXPECT_TRUE(capture_.Contains(
      " INFO: Proxy: Showing proxy authentication dialog to get user credentials.\n"));
  // The password must not appear anywhere in the log.
  EXPECT_FALSE(capture_.Contains("s3cret"));
}

TEST_F(ProxyConnectionTest, RefusedCredentialsAndNoGui) {
  LoopbackListener target;
  ASSERT_TRUE(proxy_.Start(target.port(), "bquser", "s3cret"));
  main_->options.proxyUrl = "127.0.0.1:" + std::to_string(proxy_.port());  // no scheme: http
  ApplyProxyOptions(*main_);
  // gui_ has no credentials prepared here, and the error below shows that this counts as the user
  // declining the dialog.
  EXPECT_FALSE(ConnectToServer(*main_, "localhost", target.port()));
  EXPECT_EQ(main_->run.error.Snapshot().message, "Failed to connect to proxy server");
  EXPECT_EQ(main_->run.error.Snapshot().detail, "Username and password are required for proxy.");

  // The same 407 without a GUI takes the general failure branch, so both the message and the
  // detail differ from those above.
  main_->run.gui = nullptr;
  EXPECT_FALSE(ConnectToServer(*main_, "localhost", target.port()));
  EXPECT_EQ(main_->run.error.Snapshot().message, "Proxy failed to connect to server:");
  EXPECT_EQ(main_->run.error.Snapshot().detail, PROXY_AUTH_REQUIRED);

  // Proxy use switched off: straight to the server, without a proxy line.
  main_->useProxy = false;
  TlsTestServer server;
  server.ServeOne(EchoSession);
  LogCapture fresh;
  EXPECT_TRUE(ConnectToServer(*main_, "localhost", server.port()));
  ExpectEcho();
  main_->CloseChannel();
  server.Join();
  EXPECT_FALSE(fresh.Contains("Proxy:"));
}

// The table covers matching quotes, a quote at one end, a scheme with digits and a plus sign, and
// a lone quote, which is kept and still gets a scheme.
TEST(ApplyProxyOptions, QuotesSchemeAndSwitches) {
  struct Case {
    const char* url;
    const char* proxyHost;
  } cases[] = {
      {"\"proxy.example:3128\"", "http://proxy.example:3128"},
      {"'https://proxy.example'", "https://proxy.example"},
      {"proxy.example:3128\"", "http://proxy.example:3128\""},  // a quote only at the end stays
      {"socks5+h://p.example:1", "socks5+h://p.example:1"},
      {"\"", "http://\""},
  };
  for (const Case& c : cases) {
    Main main;
    main.options.proxyUrl = c.url;
    ApplyProxyOptions(main);
    EXPECT_EQ(main.proxyHost, c.proxyHost) << c.url;
  }
  // With no proxyUrl option the host stays empty, while the other options still take effect.
  Main main;
  main.options.proxyUser = "u";
  main.options.proxyPassword = "p";
  main.options.noProxy = 1;
  ApplyProxyOptions(main);
  EXPECT_EQ(main.proxyUser, "u");
  EXPECT_EQ(main.proxyPassword, "p");
  EXPECT_FALSE(main.useProxy);
  EXPECT_EQ(main.proxyHost, "");
}

// Without an explicit port the scheme decides: 80 for http and 443 for https. An empty host and an
// unclosed bracket are both refused.
TEST(ProxyEndpoint, HostAndPortOfTheAddress) {
  std::string host;
  uint16_t port = 0;
  ASSERT_TRUE(ProxyEndpoint("http://proxy.example:3128", &host, &port));
  EXPECT_EQ(host, "proxy.example");
  EXPECT_EQ(port, 3128);
  ASSERT_TRUE(ProxyEndpoint("http://proxy.example", &host, &port));
  EXPECT_EQ(port, 80);
  ASSERT_TRUE(ProxyEndpoint("https://proxy.example/", &host, &port));
  EXPECT_EQ(port, 443);
  EXPECT_FALSE(ProxyEndpoint("http://", &host, &port));
  EXPECT_FALSE(ProxyEndpoint("http://[bad", &host, &port));
}

TEST(EstablishSession, NoGuiAndTheLoginLoop) {
  {
    LogCapture capture;
    Main main;
    EXPECT_EQ(EstablishSession(main), LAUNCH_EXIT);
    EXPECT_TRUE(capture.Contains(" ERROR: Client files are corrupted or missing.\n"));
  }
  // Each failed login shows its error; "try again" logs in again, anything else ends the run.
  // The launch server's port has nobody listening on it.
  uint16_t closedPort;
  {
    LoopbackListener listener;
    closedPort = listener.port();
  }
  LogCapture capture;
  Main main;
  RecordingGui gui;
  // Two "try again" answers and one exit make three logins and three dialogs. The final
  // LAUNCH_EXIT comes back as LAUNCH_FAIL, because the launcher route reports any answer but
  // LAUNCH_STARTOVER that way.
  gui.errorAnswers = {LAUNCH_STARTOVER, LAUNCH_STARTOVER, LAUNCH_EXIT};
  main.run.gui = &gui;
  // No session id is set, so this name selects the launcher route and serves as its preset user.
  main.options.directArg = "alice";
  main.launchHost = "127.0.0.1:" + std::to_string(closedPort);
  EXPECT_EQ(EstablishSession(main), LAUNCH_FAIL);
  EXPECT_EQ(gui.Count("ErrorDialog Failed to connect to server:  | 127.0.0.1:" +
                      std::to_string(closedPort) + " (Connection refused) | 0"),
            3u);
  EXPECT_EQ(gui.Count("ErrorDialog"), 3u);
  EXPECT_TRUE(capture.Contains(" INFO: Going into launcher mode\n"));
  EXPECT_TRUE(capture.Contains(" INFO: GetNewSessionID returned LAUNCH_ERROR\n"));
  EXPECT_TRUE(capture.Contains(" ERROR: Failed to establish session.  Exiting.\n"));
  EXPECT_TRUE(main.login.state.launcherUsed);
  // The name is cleared between attempts, so finding it here shows that the last login set it
  // again.
  EXPECT_EQ(main.login.state.userName, "alice");  // the preset name, given to each login again
}

}  // namespace
