// A small TLS 1.2 server with client-certificate checks: the transport of the stand-in server.
#ifndef BQCLI_SERVER_TLS_SERVER_H_
#define BQCLI_SERVER_TLS_SERVER_H_

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct TlsServerConfig {
  std::string certFile;  // server certificate chain (PEM)
  std::string keyFile;   // its private key (PEM, unencrypted)
  std::string caFile;    // authorities that client certificates must chain to
  std::string bindAddress = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
};

// Accepts connections on a thread of its own and serves each on a thread of its own. Stop (or
// destruction) ends the listener, shuts every live connection down and joins all threads.
class TlsServer {
 public:
  // Called on the connection's thread once the handshake has succeeded; the connection is
  // closed when it returns.
  using Handler = std::function<void(SSL* ssl)>;

  TlsServer() = default;
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // False, with the reason in Error(), when the certificates or the socket are not usable.
  bool Start(const TlsServerConfig& config, Handler handler);
  void Stop();
  uint16_t Port() const { return port_; }
  const std::string& Error() const { return error_; }
  // The server name the last client asked for (empty without SNI).
  std::string LastServerName() const;

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop();
  void Serve(Connection* connection);
  void ReapFinished();

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{nullptr, SSL_CTX_free};
  Handler handler_;
  int listener_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the accept loop
  uint16_t port_ = 0;
  std::string error_;
  std::thread acceptThread_;
  mutable std::mutex mutex_;  // guards connections_ and lastServerName_
  std::list<Connection> connections_;
  std::string lastServerName_;
};

#endif  // BQCLI_SERVER_TLS_SERVER_H_
