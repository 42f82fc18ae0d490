/*
 * Accepts TLS connections that present a client certificate and runs the handler for each on a
 * thread of its own. One thread polls the listening socket together with an eventfd, which Stop
 * writes to in order to wake it. Each Connection sits in a list, so its address stays valid for
 * its thread while others come and go. A finished thread only marks itself done; the accept thread
 * or Stop joins it and closes its socket.
 */
#include "server/TlsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

namespace {

std::string OpenSslErrors() {
  std::string text;
  // Empties the calling thread's error queue, oldest first, so nothing is left over for a later
  // report.
  while (unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

}  // namespace

TlsServer::~TlsServer() { Stop(); }

bool TlsServer::Start(const TlsServerConfig& config, Handler handler) {
  handler_ = std::move(handler);
  context_.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = context_.get();
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, config.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, config.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(ctx, config.caFile.c_str(), nullptr) != 1) {
    error_ = "certificates not usable: " + OpenSslErrors();
    return false;
  }
  // With both flags, a client without a certificate that verifies against caFile fails in
  // SSL_accept and never reaches the handler.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(config.port);
  if (inet_pton(AF_INET, config.bindAddress.c_str(), &address.sin_addr) != 1 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0) {
    error_ = "cannot listen on " + config.bindAddress + ":" + std::to_string(config.port);
    close(listener_);
    listener_ = -1;
    return false;
  }
  // With port 0 the system picks a free port; this reads back the real one for Port().
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  acceptThread_ = std::thread(&TlsServer::AcceptLoop, this);
  return true;
}

// The accept thread ends first, so the list can no longer grow. Shutting the sockets down then
// makes blocked reads return, and the threads can be joined. A second call finds nothing left to
// do. It must not be called from a handler, which would wait for its own thread.
void TlsServer::Stop() {
  if (acceptThread_.joinable()) {
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) perror("bqserver: wake");
    acceptThread_.join();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Connection& c : connections_) shutdown(c.fd, SHUT_RDWR);
  }
  // No new connections arrive now; join outside the lock, since handlers may ask for it.
  for (Connection& c : connections_) {
    if (c.thread.joinable()) c.thread.join();
    close(c.fd);
  }
  connections_.clear();
  if (listener_ >= 0) close(listener_);
  if (wakeFd_ >= 0) close(wakeFd_);
  listener_ = wakeFd_ = -1;
}

std::string TlsServer::LastServerName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastServerName_;
}

void TlsServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a stop wins over a connection that is waiting.
    if (fds[1].revents) return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Takes mutex_ itself, so it has to run before the lock below.
    ReapFinished();
    std::lock_guard<std::mutex> lock(mutex_);
    Connection& connection = connections_.emplace_back();
    connection.fd = fd;
    connection.thread = std::thread(&TlsServer::Serve, this, &connection);
  }
}

// Joins connections that have ended, so a long-running server does not collect threads.
void TlsServer::ReapFinished() {
  std::list<Connection> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      // Taken before the splice, which moves the node into the other list.
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  // Joined outside the lock, so a slow exit does not hold up threads that need the mutex.
  for (Connection& c : finished) {
    c.thread.join();
    close(c.fd);
  }
}

void TlsServer::Serve(Connection* connection) {
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context_.get()), SSL_free);
  SSL_set_fd(ssl.get(), connection->fd);
  if (SSL_accept(ssl.get()) == 1) {
    if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) {
      std::lock_guard<std::mutex> lock(mutex_);
      lastServerName_ = name;
    }
    handler_(ssl.get());
    SSL_shutdown(ssl.get());
  } else {
    ERR_clear_error();
  }
  // The descriptor stays open until the connection is reaped, perhaps only at the next accept, so
  // the client is told of the end here.
  shutdown(connection->fd, SHUT_RDWR);
  // Must stay the last use of connection: once done is set, the entry may be taken off the list.
  connection->done = true;
}
