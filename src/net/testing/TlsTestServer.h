// Test support: the files of the test PKI, and a real TLS 1.2 server on a loopback port.
#ifndef BQCLI_NET_TESTING_TLS_TEST_SERVER_H_
#define BQCLI_NET_TESTING_TLS_TEST_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <openssl/ssl.h>

// The folder the build makes the test PKI in (scripts/make-test-pki.sh): BQ_TEST_DATA, or the
// build's own testdata folder when that is not set.
std::string TestDataDir();
std::string TestDataPath(const std::string& name);

// A listening IPv4 socket on 127.0.0.1 and a free port. Closes it on destruction.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  // The next connection (blocking), or -1.
  int Accept();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A TLS 1.2 server for one connection at a time, built on OpenSSL directly. It requires a
// client certificate that chains to client-cas.crt, or none when clientCas is empty (as a web
// server does).
class TlsTestServer {
 public:
  struct Config {
    std::string certificate = "server.crt";  // names inside TestDataDir()
    std::string key = "server.key";
    std::string clientCas = "client-cas.crt";
  };
  // What the server saw of the last connection; read it after Join.
  struct Seen {
    bool handshakeDone = false;
    std::string handshakeError;  // the TLS library's text when the handshake failed
    std::string serverName;      // the server name indication, empty when none came
    std::string clientSubject;   // the client certificate's common name
    std::string clientIssuer;    // and its issuer's common name
  };
  using Session = std::function<void(SSL*)>;

  TlsTestServer() : TlsTestServer(Config()) {}
  explicit TlsTestServer(const Config& config);
  ~TlsTestServer();  // joins the connection thread
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  uint16_t port() const { return listener_.port(); }
  // Accepts one connection on a thread of its own, runs the server handshake (blocking) and,
  // when it succeeds, session; then frees the session and closes the connection.
  void ServeOne(Session session);
  // Accepts one connection and hands its descriptor to handler, without TLS; closes it after.
  void AcceptRaw(std::function<void(int fd)> handler);
  // Waits for the connection thread; then seen() is stable.
  void Join();
  const Seen& seen() const { return seen_; }

 private:
  struct CtxDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };

  LoopbackListener listener_;
  std::unique_ptr<SSL_CTX, CtxDeleter> context_;
  std::thread thread_;
  Seen seen_;  // written by thread_, read after Join
};

// Reads exactly length bytes from ssl; false when the connection ends first.
bool SslReadFully(SSL* ssl, uint8_t* buffer, size_t length);
// Writes all of data; false on failure.
bool SslWriteAll(SSL* ssl, const uint8_t* data, size_t length);
// Echoes whatever arrives until the connection ends.
void EchoSession(SSL* ssl);

#endif  // BQCLI_NET_TESTING_TLS_TEST_SERVER_H_
