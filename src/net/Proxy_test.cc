/*
 * Runs the CONNECT exchange over loopback connections, first against a FakeProxy thread that plays
 * back scripted bytes and then against a tinyproxy process that opens a tunnel for TLS.
 * ExchangeWith is the usual route: it starts the fake, connects, runs ProxyConnect, drops the
 * socket and only then collects the request the fake received. That order matters, because a fake
 * that does not hang up itself holds the connection until the client leaves. Results are checked
 * by error text, HTTP status and captured log lines.
 */
#include "net/Proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "BuildConfig.h"
#include "log/testing/LogCapture.h"
#include "net/SecureChannel.h"
#include "net/TcpSocket.h"
#include "net/testing/BlockedThread.h"
#include "net/testing/TempDir.h"
#include "net/testing/TinyProxy.h"
#include "net/testing/TlsTestServer.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A scripted proxy for one connection: reads the request, answers with fixed bytes (after a
// pause, when the case is about timing), then hangs up at once or when the client does.
class FakeProxy {
 public:
  // With just an answer given, the fake stays connected afterwards, so the reader has to conclude
  // from silence that the answer is complete. Setting hangUp makes it see the end of the stream
  // instead.
  struct Script {
    std::string answer;
    milliseconds pause{0};
    bool hangUp = false;  // close right after answering instead of waiting for the client
  };
  // The script is captured by value because the thread outlives the constructor's argument.
  explicit FakeProxy(Script script) : thread_([this, script] { Serve(script); }) {}
  // Joining here is required: destroying a std::thread that is still joinable ends the process.
  // The client must have hung up by then, or the join waits for it.
  ~FakeProxy() { Finish(); }
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  uint16_t port() const { return listener_.port(); }
  // The request as received; waits until the connection is over (the client must hang up).
  const std::string& Finish() {
    // The joinable test lets the destructor call this again after a test already has. The join
    // also makes the thread's writes to request_ visible to the caller.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void Serve(const Script& script) {
    const int fd = listener_.Accept();
    if (fd < 0) return;
    char buffer[4096];
    // The request may arrive in pieces, so reading goes on until the empty line that ends the
    // headers. A client that closes without sending anything leaves request_ empty, which is how
    // tests see that a request was refused locally.
    while (request_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      request_.append(buffer, static_cast<size_t>(got));
    }
    if (request_.find("\r\n\r\n") != std::string::npos) {
      std::this_thread::sleep_for(script.pause);  // the delay is the behaviour under test
      size_t sent = 0;
      while (sent < script.answer.size()) {
        // A send may take only part of the answer, hence the loop. MSG_NOSIGNAL turns a client
        // that has already left, as after an oversized answer, into an error return instead of a
        // SIGPIPE that would kill the test program.
        const ssize_t put =
            send(fd, script.answer.data() + sent, script.answer.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) break;
        sent += static_cast<size_t>(put);
      }
      if (!script.hangUp) {
        // Discards input until the client closes; the connection has to stay open meanwhile, or
        // the reader would see a hang-up the script did not ask for.
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
      }
    }
    close(fd);
  }

  LoopbackListener listener_;
  std::string request_;  // written by thread_, read after it ends
  // Declared last so that listener_ and request_ are already constructed when the thread starts
  // using them.
  std::thread thread_;
};

struct ProxyOutcome {
  ProxyError error;
  // Stays -1 when the request is refused or not sent, since ProxyConnect writes the status only
  // after it has tried to read an answer.
  int status = -1;
  std::string request;
};

// Runs the whole exchange against a fake proxy.
ProxyOutcome ExchangeWith(const FakeProxy::Script& script, const std::string& host = "server.test",
                          int port = 443, const std::string& user = "",
                          const std::string& password = "") {
  FakeProxy proxy(script);
  ProxyOutcome outcome;
  {
    // The inner scope drops the socket before Finish is called; with the socket still open, Finish
    // would wait for a fake that is itself waiting for the client.
    TcpSocket socket;
    EXPECT_TRUE(socket.Connect("127.0.0.1", proxy.port()));
    outcome.error = ProxyConnect(socket, host, port, user, password, &outcome.status);
  }
  outcome.request = proxy.Finish();
  return outcome;
}

// Three input bytes become four characters, and a shorter last group is padded: "u:p" gives 4
// without padding, the 19 bytes of "Aladdin:open sesame" give 28 with two equals signs. The colon
// is added even when both parts are empty, and a colon inside the password is kept as it is.
TEST(MakeBasicCredentials, EncodesUserColonPassword) {
  EXPECT_EQ(MakeBasicCredentials("u", "p"), "dTpw");
  EXPECT_EQ(MakeBasicCredentials("Aladdin", "open sesame"), "QWgmTVQrizupeAZnTFYvy4DjXS==");
  EXPECT_EQ(MakeBasicCredentials("", ""), "Og==");
  EXPECT_EQ(MakeBasicCredentials("us\xC3\xA9r", "p:w"), "dXPDqXI6cDp3");
  // 1533 input bytes encode to 2044 characters; 1534 would need 2048 and give nothing.
  EXPECT_EQ(MakeBasicCredentials(std::string(1532, 'u'), "").size(), 2044u);
  EXPECT_EQ(MakeBasicCredentials(std::string(1533, 'u'), ""), "");
}

// The user name alone decides whether credentials are sent, so a password without a user is
// dropped. Comparing the whole request also rules out additional headers.
TEST(SendConnectRequest, SendsTheRequestLineAndOptionalCredentials) {
  struct Case {
    std::string user;
    std::string password;
    std::string request;
    const char* line;
  } cases[] = {
      {"", "ignored", "CONNECT server.test:443 HTTP/1.1\r\n\r\n",
       " INFO: Proxy: Sending HTTP CONNECT request to proxy server (No auth info).\n"},
      {"u", "p", "CONNECT server.test:443 HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n",
       " INFO: Proxy: Sending HTTP CONNECT request to proxy server (With auth info).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    LogCapture capture;
    const ProxyOutcome outcome =
        ExchangeWith({"HTTP/1.1 200 OK\r\n\r\n"}, "server.test", 443, c.user, c.password);
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.request, c.request);
    EXPECT_TRUE(capture.Contains(c.line));
  }
}

TEST(SendConnectRequest, RefusesHostsThatCouldSmuggleHeaders) {
  // The last host is built with an explicit length of 12 (6 + 1 + 5), because a plain literal
  // would stop at the zero byte and leave the acceptable host "server".
  for (const std::string& host :
       {std::string("server.test\r\nX-Injected: 1"), std::string("server.test\n"),
        std::string("server test"), std::string("server\t.test"), std::string("server\x7F.test"),
        std::string("server\0.test", 12)}) {
    SCOPED_TRACE(host);
    LogCapture capture;
    // The fake would answer 200, so a failure can come only from the check made before sending.
    const ProxyOutcome outcome = ExchangeWith({"HTTP/1.1 200 OK\r\n\r\n"}, host);
    EXPECT_EQ(outcome.error, PROXY_REQUEST_TOO_LONG);
    EXPECT_EQ(outcome.request, "");  // nothing reached the proxy
    EXPECT_TRUE(capture.Contains(" ERROR: Proxy: Failed to send proxy CONNECT.\n"));
  }
}

TEST(SendConnectRequest, LengthAndSendFailures) {
  // The plain format is 26 characters: with 10 to spare, a host of 2012 characters still fits.
  {
    LogCapture capture;
    const ProxyOutcome fits = ExchangeWith({"HTTP/1.1 200 OK\r\n\r\n"}, std::string(2012, 'h'));
    EXPECT_EQ(fits.error, std::nullopt);
    // The two placeholders take 4 of the 26 format characters, leaving 22; with 2012 for the host
    // and 3 for "443" that makes 2037.
    EXPECT_EQ(fits.request.size(), 2037u);
  }
  {
    LogCapture capture;
    // One character more makes 26 + 2013 + 10 = 2049, just over the 2048-byte request buffer.
    const ProxyOutcome tooLong = ExchangeWith({"HTTP/1.1 200 OK\r\n\r\n"}, std::string(2013, 'h'));
    EXPECT_EQ(tooLong.error, PROXY_REQUEST_TOO_LONG);
    EXPECT_EQ(tooLong.request, "");
    EXPECT_TRUE(capture.Contains(" ERROR: Proxy: Proxy header is too long\n"));
  }
  {
    LogCapture capture;
    TcpSocket unconnected;
    EXPECT_EQ(SendConnectRequest(unconnected, "server.test", 443, "", ""), PROXY_SEND_FAILED);
    EXPECT_TRUE(capture.Contains(" ERROR: Proxy: Failed to Send proxy CONNECT (-1)\n"));
  }
}

// The status stays -1 until the answer has a blank with four more bytes after it: "HTTP/1.1 20"
// has its blank at index 8 and would need 13 bytes, but holds 11. In the 503 row the log shows two
// blanks in a row because the five bytes printed, " 503 ", include the surrounding ones.
TEST(ProxyConnect, ReadsTheStatusOfTheAnswer) {
  // Longer than the 2047 bytes the reader keeps, so the rest goes through its scratch buffer while
  // the status line stays at the front of the kept part.
  const std::string longHeaders = "X-Filler: " + std::string(5000, 'f') + "\r\n";
  struct Case {
    const char* name;
    FakeProxy::Script script;
    ProxyError error;
    int status;
    std::string line;
  } cases[] = {
      {"200 with reason and headers",
       {"HTTP/1.1 200 Connection established\r\nProxy-agent: fake\r\n\r\n"},
       std::nullopt,
       200,
       " INFO: Proxy: HTTP CONNECT response successful (200).\n"},
      {"200, then the proxy hangs up",
       {"HTTP/1.0 200 OK\r\n\r\n", milliseconds(0), true},
       std::nullopt,
       200,
       " ERROR: Proxy: socket gracefully closed\n"},
      {"200 with headers beyond the buffer",
       {"HTTP/1.1 200 OK\r\n" + longHeaders + "\r\n"},
       std::nullopt,
       200,
       " INFO: Proxy: HTTP CONNECT response successful (200).\n"},
      {"407",
       {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"},
       PROXY_AUTH_REQUIRED,
       407,
       " ERROR: Proxy: Fail - (407 Proxy Authentication Required), bad user/pass?\n"},
      {"503",
       {"HTTP/1.1 503 Service Unavailable\r\n\r\n"},
       PROXY_NO_RESPONSE,
       503,
       " ERROR: Proxy: Fail - HTTP CONNECT response:  503 \n"},
      {"no blank",
       {"HTTP/1.1-200-OK\r\n\r\n"},
       PROXY_NO_RESPONSE,
       -1,
       " ERROR: Proxy: Unrecognized response format (no space).\n"},
      {"first blank beyond the kept bytes",
       {std::string(3000, 'A') + " 200 OK\r\n\r\n"},
       PROXY_NO_RESPONSE,
       -1,
       " ERROR: Proxy: Unrecognized response format (no space).\n"},
      {"too short",
       {"HTTP/1.1 20", milliseconds(0), true},
       PROXY_NO_RESPONSE,
       -1,
       " ERROR: Proxy: Unrecognized response format (too short: 11 bytes).\n"},
      {"hang-up without an answer",
       {"", milliseconds(0), true},
       PROXY_NO_RESPONSE,
       -1,
       " ERROR: Proxy: socket gracefully closed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    const ProxyOutcome outcome = ExchangeWith(c.script);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_TRUE(capture.Contains(c.line)) << capture.Text();
    // ProxyConnect adds this line on top of the specific one, so it must appear exactly when the
    // case expects an error.
    EXPECT_EQ(capture.Contains(" ERROR: Proxy: Failed to read proxy response.\n"),
              c.error.has_value());
  }
}

TEST(ProxyConnect, RefusesAnAnswerOverOneMegabyte) {
  const std::string statusLine = "HTTP/1.1 200 OK\r\n";
  // The answer starts 0.6 s after the request, which leaves most of a second for the rest of it
  // to arrive before the reader considers the answer complete.
  struct Case {
    // Counts the status line too. The limit itself, 0xFFFFF or 1048575 bytes, is still accepted;
    // one byte more is refused.
    size_t total;
    ProxyError error;
  } cases[] = {{0xFFFFF, std::nullopt}, {0x100000, PROXY_NO_RESPONSE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    LogCapture capture;
    const std::string answer = statusLine + std::string(c.total - statusLine.size(), 'x');
    // After about 0.6 s of the 10.1 s first-byte allowance, 9.5 s are left, and dropping the whole
    // seconds leaves about 0.5 s for later waits. An immediate answer would leave about 0.1 s, and
    // a short stall in the transfer could then pass for its end.
    const ProxyOutcome outcome = ExchangeWith({answer, milliseconds(600)});
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(capture.Contains(" ERROR: Proxy: Proxy server response is too long (over 1MB).\n"),
              c.error.has_value())
        << capture.Text();
  }
}

TEST(ProxyConnect, SilentProxyTimesOut) {
  LogCapture capture;
  FakeProxy proxy({"", milliseconds(0), false});
  TcpSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", proxy.port()));
  // Starts at a value other than -1 so that the later check proves ProxyConnect wrote it.
  int status = 0;
  const auto start = steady_clock::now();
  EXPECT_EQ(ProxyConnect(socket, "server.test", 443, "", "", &status), PROXY_NO_RESPONSE);
  // The allowance is 10.1 s, so 10 s is a lower bound with a little slack for timing.
  EXPECT_GE(steady_clock::now() - start, milliseconds(10000));
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(capture.Contains(" ERROR: Proxy: select timed out.  No data to receive.\n"));
  // The first-byte rule ended it, well inside the exchange's own time-out.
  EXPECT_FALSE(capture.Contains("Proxy: CONNECT exchange timed out"));
  // Hanging up ends the fake's read loop, which lets its destructor join the thread.
  socket.Close();
}

TEST(ProxyConnect, SilentProxyEndsAtTheExchangeTimeOut) {
  LogCapture capture;
  FakeProxy proxy({"", milliseconds(0), false});
  TcpSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", proxy.port()));
  int status = 0;
  // The 0.3 s limit is shorter than the first-byte allowance, so the deadline cuts the wait short
  // and the reader logs the exchange time-out in addition to its usual message.
  EXPECT_EQ(ProxyConnect(socket, "server.test", 443, "", "", &status, milliseconds(300)),
            PROXY_NO_RESPONSE);
  EXPECT_EQ(status, -1);
  for (const char* line : {" ERROR: Proxy: select timed out.  No data to receive.\n",
                           " ERROR: Proxy: CONNECT exchange timed out after 0.3 seconds.\n",
                           " ERROR: Proxy: Failed to read proxy response.\n"}) {
    EXPECT_TRUE(capture.Contains(line)) << line << capture.Text();
  }
  socket.Close();
}

// The login's abort shuts the socket down while the exchange waits for the answer: it ends at
// once, by neither time-out.
TEST(ProxyConnect, ShutdownEndsAWaitingExchange) {
  LogCapture capture;
  FakeProxy proxy({"", milliseconds(0), false});
  TcpSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", proxy.port()));
  std::promise<pid_t> exchangeTid;
  // Declared after the socket and the promise it refers to: if an assertion leaves the test early,
  // the future's destructor waits for the exchange before those objects go away.
  std::future<ProxyError> exchange = std::async(std::launch::async, [&] {
    exchangeTid.set_value(CurrentThreadId());
    int status = 0;
    return ProxyConnect(socket, "server.test", 443, "", "", &status, std::chrono::seconds(60));
  });
  // Shutting down before the exchange has reached its wait could make the send fail instead, which
  // gives a different error.
  ASSERT_TRUE(WaitUntilBlockedIn(exchangeTid.get_future().get(), SYS_ppoll));
  // The shutdown makes the waiting ppoll report the socket readable; the receive then returns 0
  // with no bytes read so far, which counts as a hang-up without an answer.
  socket.ShutdownBoth();
  EXPECT_EQ(exchange.get(), PROXY_NO_RESPONSE);
  EXPECT_TRUE(capture.Contains(" ERROR: Proxy: socket gracefully closed\n")) << capture.Text();
  // This shorter text covers both the first-byte message and the exchange's own.
  EXPECT_FALSE(capture.Contains("timed out")) << capture.Text();
  socket.Close();
}

class ProxyThroughTinyproxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(TinyProxy::PROGRAM, X_OK) != 0) {
      // Skipping in SetUp keeps the test body from running, so a machine without tinyproxy reports
      // a skip and not a failure.
      GTEST_SKIP() << TinyProxy::PROGRAM
                   << " is not installed (scripts/deps.sh --test installs it)";
    }
    for (const char* name : {CA_BUNDLE_FILE, GENERIC_CLIENT_FILE}) {
      install_.CopyIn(TestDataPath(name), name);
    }
  }
  // Runs even after a skip or when the test has stopped the proxy itself, so Stop has to cope with
  // a proxy that is not running.
  void TearDown() override { proxy_.Stop(); }

  TempDir install_;
  TinyProxy proxy_;
};

TEST_F(ProxyThroughTinyproxy, TunnelCarriesTheTlsChannel) {
  struct Case {
    std::string proxyUser;  // BasicAuth of the proxy; none when empty
    std::string user;
    const char* authLine;
  } cases[] = {
      {"", "", " INFO: Proxy: Sending HTTP CONNECT request to proxy server (No auth info).\n"},
      {"bquser", "bquser",
       " INFO: Proxy: Sending HTTP CONNECT request to proxy server (With auth info).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authLine);
    LogCapture capture;
    TlsTestServer server;
    server.ServeOne(EchoSession);
    // Started anew for each case, because both the server's port and the proxy's user differ
    // between them.
    ASSERT_TRUE(proxy_.Start(server.port(), c.proxyUser, "s3cret"));
    TcpSocket socket;
    ASSERT_TRUE(socket.Connect("127.0.0.1", proxy_.port()));
    int status = -1;
    EXPECT_EQ(ProxyConnect(socket, "localhost", server.port(), c.user, "s3cret", &status),
              std::nullopt);
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(capture.Contains(c.authLine));
    EXPECT_TRUE(capture.Contains(" INFO: Proxy: HTTP CONNECT response successful (200).\n"));
    // The password must not reach the log in plain text, even though the request carried it.
    EXPECT_FALSE(capture.Contains("s3cret"));

    // The TLS channel takes over the very socket that carried the CONNECT exchange. A TLS server
    // waits for the client's first message, so the reader's wait for silence cannot swallow tunnel
    // data.
    SecureChannel channel(install_.path());
    ASSERT_TRUE(channel.Connect(&socket, BQ_SERVICE_DOMAIN, false, "localhost"));
    WireMessage message;
    message.mutable_display()->set_display_data(std::string(5000, 'd'));
    ASSERT_TRUE(channel.WriteMessage(message));
    WireMessagePtr back = channel.ReadMessage();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->display().display_data(), message.display().display_data());
    channel.Disconnect();
    channel.Shutdown();
    server.Join();
    // The name the server saw is the service domain passed to Connect, although the tunnel itself
    // was requested for localhost.
    EXPECT_EQ(server.seen().serverName, BQ_SERVICE_DOMAIN);
    proxy_.Stop();
  }
}

TEST_F(ProxyThroughTinyproxy, MissingOrWrongCredentialsAreRefused) {
  // Supplies a port to ask for; no connection is accepted on it, since both requests are expected
  // to be refused.
  LoopbackListener target;
  ASSERT_TRUE(proxy_.Start(target.port(), "bquser", "s3cret"));
  struct Case {
    std::string user;
    std::string password;
    ProxyError error;
    int status;
    const char* line;
  } cases[] = {
      {"", "", PROXY_AUTH_REQUIRED, 407,
       " ERROR: Proxy: Fail - (407 Proxy Authentication Required), bad user/pass?\n"},
      // tinyproxy answers a wrong password with 401.
      {"bquser", "wrong", PROXY_NO_RESPONSE, 401,
       " ERROR: Proxy: Fail - HTTP CONNECT response:  401 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LogCapture capture;
    // A refused exchange leaves its socket open but useless as a tunnel, so each case connects
    // again to the same running proxy.
    TcpSocket socket;
    ASSERT_TRUE(socket.Connect("127.0.0.1", proxy_.port()));
    int status = -1;
    // Only 407 yields the message about bad credentials; 401 falls under the general error, though
    // its number still reaches the status.
    EXPECT_EQ(ProxyConnect(socket, "127.0.0.1", target.port(), c.user, c.password, &status),
              c.error);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(capture.Contains(c.line)) << capture.Text();
  }
}

}  // namespace
