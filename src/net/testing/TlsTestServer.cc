/*
 * Runs a real TLS 1.2 server inside a test, one connection at a time. The constructor loads the
 * certificates and opens the loopback port. ServeOne or AcceptRaw then starts a thread that
 * accepts one client, and the test connects to port(). The connection thread and the test share
 * seen_ without a lock, so the test must call Join before it reads seen(). The free functions at
 * the end are building blocks for the session callback.
 */
#include "net/testing/TlsTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "net/TcpSocket.h"

std::string TestDataDir() {
  const char* fromEnvironment = getenv("BQ_TEST_DATA");
  // A variable that is set but empty counts as not set.
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
  return BQ_TEST_DATA_FALLBACK;
}

std::string TestDataPath(const std::string& name) { return TestDataDir() + "/" + name; }

LoopbackListener::LoopbackListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address leaves sin_port at 0, which asks the kernel for a free port; getsockname
  // then reads back the one it chose. After listen, clients can connect and wait in the backlog
  // even before Accept is called.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd_, 8) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on a loopback port");
  }
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) close(fd_);
}

int LoopbackListener::Accept() {
  int fd;
  do {
    // A signal can interrupt the wait without a connection having arrived, so EINTR tries again;
    // other errors return -1.
    fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

namespace {

std::string CommonName(const X509_NAME* name) {
  char text[256] = {};
  // The result is negative when the name has no common name. A longer one is cut to the 255
  // characters that fit before the terminator.
  if (name == nullptr || X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(name), NID_commonName,
                                                   text, sizeof text) < 0) {
    return "";
  }
  return text;
}

// Runs on the connection thread during SSL_accept. It returns OK whatever the name is, so a
// missing or unexpected name does not fail the handshake.
int RecordServerName(SSL* ssl, int*, void* seen) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  static_cast<TlsTestServer::Seen*>(seen)->serverName = name != nullptr ? name : "";
  return SSL_TLSEXT_ERR_OK;
}

std::string TlsErrorText() {
  char text[256] = {};
  // OpenSSL keeps its error queue per thread, so this must run on the thread where the call
  // failed. It takes the oldest entry and drops the rest, so that they don't show up in a later
  // report.
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return text;
}

}  // namespace

TlsTestServer::TlsTestServer(const Config& config) : context_(SSL_CTX_new(TLS_server_method())) {
  // A client that drops the connection must not end the test process.
  IgnoreSigpipe();
  SSL_CTX* ctx = context_.get();
  // Equal minimum and maximum versions pin TLS 1.2. The certificate is loaded before the key so
  // that a key that does not match it makes the set-up fail here.
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_file(ctx, TestDataPath(config.certificate).c_str(),
                                   SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, TestDataPath(config.key).c_str(), SSL_FILETYPE_PEM) != 1 ||
      (!config.clientCas.empty() &&
       SSL_CTX_load_verify_locations(ctx, TestDataPath(config.clientCas).c_str(), nullptr) != 1)) {
    throw std::runtime_error("test TLS server set-up failed: " + TlsErrorText());
  }
  if (!config.clientCas.empty()) {
    // SSL_VERIFY_PEER alone would let in a client that sends no certificate; the second flag makes
    // that a handshake failure.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  SSL_CTX_set_tlsext_servername_callback(ctx, RecordServerName);
  // OpenSSL keeps this pointer. It stays valid because the server cannot be copied and a new run
  // assigns to seen_ in place.
  SSL_CTX_set_tlsext_servername_arg(ctx, &seen_);
}

// The thread uses the members through this, so it must end before they are destroyed. A thread
// still waiting in Accept holds this up until a client connects.
TlsTestServer::~TlsTestServer() { Join(); }

void TlsTestServer::Join() {
  if (thread_.joinable()) thread_.join();
}

void TlsTestServer::ServeOne(Session session) {
  // Assigning to a std::thread that is still joinable terminates the process, and the previous
  // thread may still be writing seen_, so it is joined first.
  Join();
  seen_ = Seen();
  thread_ = std::thread([this, session = std::move(session)] {
    const int fd = listener_.Accept();
    if (fd < 0) return;
    SSL* ssl = SSL_new(context_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      seen_.handshakeDone = true;
      // Null when the client sent no certificate, which leaves subject and issuer empty. The get1
      // call hands over a reference, hence the X509_free.
      if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        seen_.clientSubject = CommonName(X509_get_subject_name(peer));
        seen_.clientIssuer = CommonName(X509_get_issuer_name(peer));
        X509_free(peer);
      }
      session(ssl);
    } else {
      seen_.handshakeError = TlsErrorText();
    }
    ERR_clear_error();
    SSL_free(ssl);
    // SSL_set_fd does not pass ownership of the descriptor to OpenSSL, so SSL_free leaves it open.
    close(fd);
  });
}

void TlsTestServer::AcceptRaw(std::function<void(int fd)> handler) {
  Join();
  seen_ = Seen();
  thread_ = std::thread([this, handler = std::move(handler)] {
    const int fd = listener_.Accept();
    if (fd < 0) return;
    // The descriptor is closed after the handler returns, so the handler must not close it or keep
    // it.
    handler(fd);
    close(fd);
  });
}

bool SslReadFully(SSL* ssl, uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    size_t got = 0;
    // One read may return less than was asked for: 10 bytes can arrive as 4 and then 6. On failure
    // the buffer may already be partly filled.
    if (SSL_read_ex(ssl, buffer + done, length - done, &got) != 1) return false;
    done += got;
  }
  return true;
}

bool SslWriteAll(SSL* ssl, const uint8_t* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    size_t put = 0;
    if (SSL_write_ex(ssl, data + done, length - done, &put) != 1) return false;
    done += put;
  }
  return true;
}

void EchoSession(SSL* ssl) {
  uint8_t buffer[16384];
  for (;;) {
    size_t got = 0;
    // An orderly close by the client ends the loop in the same way as an error.
    if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) != 1) return;
    if (!SslWriteAll(ssl, buffer, got)) return;
  }
}
