#include "net/SecureChannel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "BuildConfig.h"
#include "log/Logger.h"
#include "net/FramedIO.h"
#include "net/TcpSocket.h"

namespace {

// The session talks to the socket through this BIO rather than a plain socket BIO: every send
// and receive is non-blocking (MSG_DONTWAIT) while the descriptor itself stays blocking, so the
// channel can wait for the socket without holding its lock, and a write to a vanished peer
// fails with EPIPE instead of raising SIGPIPE (MSG_NOSIGNAL).
int DescriptorOf(BIO* bio) {
  return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int SocketBioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t sent;
  do {
    sent = send(DescriptorOf(bio), data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int SocketBioRead(BIO* bio, char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t received;
  do {
    received = recv(DescriptorOf(bio), buffer, static_cast<size_t>(length), MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(received);
}

// BIO_CTRL_EOF is deliberately left unanswered (0): a peer that closes without a close
// notification then shows as a system-call error (5) with no errno, which the log lines report
// as an EOF, rather than as a protocol error. Either way the call fails; it is never taken for
// a clean close.
long SocketBioCtrl(BIO* bio, int command, long, void* pointer) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_C_GET_FD:
      if (pointer != nullptr) *static_cast<int*>(pointer) = DescriptorOf(bio);
      return DescriptorOf(bio);
    default:
      return 0;
  }
}

int SocketBioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* const method = [] {
    const int index = BIO_get_new_index();
    BIO_METHOD* created =
        index < 0
            ? nullptr
            : BIO_meth_new(index | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "bqcli socket");
    if (created != nullptr) {
      BIO_meth_set_write(created, SocketBioWrite);
      BIO_meth_set_read(created, SocketBioRead);
      BIO_meth_set_ctrl(created, SocketBioCtrl);
      BIO_meth_set_create(created, SocketBioCreate);
    }
    return created;
  }();
  return method;
}

// Attaches session to descriptor; false when the BIO cannot be made.
bool AttachToDescriptor(SSL* session, int descriptor) {
  const BIO_METHOD* method = SocketBioMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return false;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(descriptor)));
  SSL_set_bio(session, bio, bio);  // one reference, taken by the session
  return true;
}

// Blocks until descriptor is readable or writable (or broken, which the next call reports),
// or until deadline, when there is one, passes; false then.
bool WaitForSocket(int descriptor, int tlsError, const Deadline* deadline) {
  const short events = tlsError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
  if (deadline != nullptr) return PollUntil(descriptor, events, *deadline) != 0;
  pollfd entry = {};
  entry.fd = descriptor;
  entry.events = events;
  while (poll(&entry, 1, /*timeout=*/-1) < 0 && errno == EINTR) {
  }
  return true;
}

// Everything left in this thread's TLS error queue as text, emptying it.
std::string DrainTlsErrors() {
  std::string text;
  char line[512];
  while (const unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

// Logs what the TLS library said about a failed set-up step, after its own ERROR line.
void LogTlsReason() {
  const std::string reason = DrainTlsErrors();
  if (!reason.empty()) LOG_DEBUG("SecureChannel: " << reason);
}

void InitTlsLibrary() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

bool IsIpAddress(const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

SecureChannel::SecureChannel(std::string directory, std::chrono::milliseconds timeout)
    : certificateDirectory(std::move(directory)), handshakeTimeout(timeout) {
  LOG_INFO(OpenSSL_version(OPENSSL_VERSION));
}

SecureChannel::~SecureChannel() {
  session.reset();
  context.reset();
}

std::string SecureChannel::FilePath(const char* name) const {
  return certificateDirectory + "/" + name;
}

template <class Call>
SecureChannel::TlsResult SecureChannel::RunTls(Call call, const Deadline* deadline) {
  TlsResult outcome;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(tlsMutex);
      if (!session) return outcome;
      outcome.ran = true;
      ERR_clear_error();
      errno = 0;
      outcome.result = call(session.get());
      outcome.savedErrno = errno;
      outcome.tlsError =
          outcome.result > 0 ? SSL_ERROR_NONE : SSL_get_error(session.get(), outcome.result);
      if (outcome.tlsError != SSL_ERROR_WANT_READ && outcome.tlsError != SSL_ERROR_WANT_WRITE) {
        return outcome;
      }
    }
    if (!WaitForSocket(descriptor, outcome.tlsError, deadline)) {
      outcome.timedOut = true;
      return outcome;
    }
  }
}

bool SecureChannel::Connect(TcpSocket* tcpSocket, const std::string& serverName,
                            bool useMachineCertificate, const std::string& expectedHost) {
  socket = tcpSocket;
  descriptor = tcpSocket != nullptr ? tcpSocket->Descriptor() : -1;
  disconnected = false;
  failureReason = "the secure connection could not be set up";
  InitTlsLibrary();

  const SSL_METHOD* method = TLS_client_method();
  if (method == nullptr) {
    LOG_ERROR("ERROR: Failed to get TLSv1.2 SSL connection method.");
    return false;
  }
  context.reset(SSL_CTX_new(method));
  if (!context) {
    LOG_ERROR("ERROR: Failed to create SSL_CTX.");
    LogTlsReason();
    return false;
  }
  // TLS 1.2 exactly: the servers speak nothing else.
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION) != 1) {
    LOG_ERROR("ERROR: Failed to get TLSv1.2 SSL connection method.");
    LogTlsReason();
    return false;
  }
  // Partial writes let the writer give up the lock after every record. Renegotiation stays
  // off so that a write never has to read: the reader alone takes bytes off the socket.
  SSL_CTX_set_mode(context.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
  // Each socket read takes as many records as have arrived (up to four full ones) instead of
  // a record's header and then its body: a quarter of the system calls or fewer on a busy
  // connection. A record waiting in that buffer is decrypted without a socket wait, so waiting
  // only on WANT_READ stays right.
  SSL_CTX_set_read_ahead(context.get(), 1);
  SSL_CTX_set_default_read_buffer_len(context.get(), 4 * SSL3_RT_MAX_PACKET_SIZE);

  if (!LoadCredentials(useMachineCertificate)) {
    failureReason = "the client's certificate files could not be read";
    return false;
  }
  if (!PrepareSession(serverName, expectedHost)) {
    failureReason = "the secure connection could not be prepared";
    return false;
  }

  const Deadline deadline(handshakeTimeout);
  const TlsResult handshake = RunTls([](SSL* ssl) { return SSL_connect(ssl); }, &deadline);
  if (handshake.result != 1) {
    failureReason = HandshakeFailureReason(handshake, deadline);
    if (handshake.timedOut) {
      LOG_ERROR("ERROR: TLS handshake timed out after " << deadline.LimitText() << " seconds.");
    }
    errno = handshake.savedErrno;
    ReportTlsError("SSL_connect()", handshake.result, handshake.tlsError);
    const long verifyResult = SSL_get_verify_result(session.get());
    if (verifyResult == X509_V_ERR_HOSTNAME_MISMATCH ||
        verifyResult == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      LOG_ERROR("ERROR: Server certificate is not valid for host '" << expectedHost << "'.");
      failureReason = "the server's certificate is not valid for " + expectedHost;
    } else if (verifyResult != X509_V_OK) {
      LOG_ERROR("ERROR: Server certificate not accepted: "
                << X509_verify_cert_error_string(verifyResult));
      failureReason = std::string("the server's certificate was not accepted: ") +
                      X509_verify_cert_error_string(verifyResult);
    }
    return false;
  }
  LOG_INFO("INFO: SSL connection established.");
  failureReason.clear();
  return true;
}

std::string SecureChannel::HandshakeFailureReason(const TlsResult& handshake,
                                                  const Deadline& deadline) {
  if (handshake.timedOut) return "no answer within " + deadline.LimitText() + " seconds";
  // Read before ReportTlsError empties the queue.
  if (const unsigned long code = ERR_peek_error()) {
    if (const char* reason = ERR_reason_error_string(code)) return reason;
  }
  if (handshake.tlsError == SSL_ERROR_SYSCALL && handshake.savedErrno != 0) {
    return std::generic_category().message(handshake.savedErrno);
  }
  if (handshake.tlsError == SSL_ERROR_SYSCALL || handshake.tlsError == SSL_ERROR_ZERO_RETURN) {
    return "the server closed the connection";
  }
  return "the secure connection could not be set up";
}

bool SecureChannel::LoadCredentials(bool useMachineCertificate) {
  LOG_INFO("INFO: Loading certificate authority file.");
  if (SSL_CTX_load_verify_locations(context.get(), FilePath(CA_BUNDLE_FILE).c_str(), nullptr) !=
      1) {
    LOG_ERROR("ERROR: SSL_CTX_load_verify_locations() failed on 'bq-all-certs.crt'.");
    LogTlsReason();
    return false;
  }

  bool specific = false;
  if (useMachineCertificate) {
    const int probe = open(FilePath(SPECIFIC_CLIENT_FILE).c_str(), O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
      close(probe);
      specific = true;
    }
  }
  if (specific) {
    LOG_INFO("INFO: Loading machine-specific client certifcate.");
  } else {
    LOG_INFO("INFO: No machine-specific certificate, loading generic client certifcate.");
  }
  const std::string path = FilePath(specific ? SPECIFIC_CLIENT_FILE : GENERIC_CLIENT_FILE);
  if (SSL_CTX_use_certificate_file(context.get(), path.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (specific) {
      LOG_ERROR("ERROR: SSL_CTX_use_certificate_file() failed on 'specific_client.pem'.");
    } else {
      LOG_ERROR("ERROR: SSL_CTX_use_certificate_file() failed on 'generic_client.pem'.");
    }
    LogTlsReason();
    return false;
  }
  SSL_CTX_set_default_passwd_cb(context.get(), ctx_password_callback);
  // Also checks that the key belongs to the certificate just loaded.
  if (SSL_CTX_use_PrivateKey_file(context.get(), path.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (specific) {
      LOG_ERROR("ERROR: SSL_CTX_use_PrivateKey_file() failed on 'specific_client.pem'.");
    } else {
      LOG_ERROR("ERROR: SSL_CTX_use_PrivateKey_file() filed on 'generic_client.pem'.");
    }
    LogTlsReason();
    return false;
  }
  return true;
}

bool SecureChannel::PrepareSession(const std::string& serverName, const std::string& expectedHost) {
  session.reset(SSL_new(context.get()));
  if (!session) {
    ReportTlsError("SSL_new()", 0, SSL_ERROR_SSL);
    return false;
  }
  if (descriptor < 0 || !AttachToDescriptor(session.get(), descriptor)) {
    ReportTlsError("SSL_set_fd()", 0, SSL_get_error(session.get(), 0));
    return false;
  }

  // The server's chain must verify against bq-all-certs.crt and name expectedHost; both are
  // checked inside the handshake, before the client shows its own certificate.
  SSL_set_verify(session.get(), SSL_VERIFY_PEER, nullptr);
  if (expectedHost.empty()) {
    LOG_ERROR("ERROR: No server host name to check the server certificate against.");
    return false;
  }
  SSL_set_hostflags(session.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int hostSet =
      IsIpAddress(expectedHost)
          ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session.get()), expectedHost.c_str())
          : SSL_set1_host(session.get(), expectedHost.c_str());
  if (hostSet != 1) {
    LOG_ERROR("ERROR: Cannot check the server certificate against host '" << expectedHost << "'.");
    LogTlsReason();
    return false;
  }

  if (!serverName.empty()) {
    LOG_DEBUG("set domain name for SNI : " << serverName);
    ERR_clear_error();
    const int result =
        static_cast<int>(SSL_set_tlsext_host_name(session.get(), serverName.c_str()));
    if (result != 1) {
      ReportTlsError("SSL_set_tlsext_host_name()", result, SSL_get_error(session.get(), result));
    }
  }
  return true;
}

int32_t SecureChannel::TakeReadAhead(uint8_t* buffer, int32_t length) {
  const int32_t count = std::min(length, readAheadEnd - readAheadBegin);
  memcpy(buffer, readAhead.get() + readAheadBegin, static_cast<size_t>(count));
  readAheadBegin += count;
  return count;
}

int32_t SecureChannel::Read(uint8_t* buffer, int32_t length) {
  if (readAheadBegin == readAheadEnd) {
    if (length <= 0 || length >= READ_AHEAD_BYTES) return ReadTls(buffer, length);
    if (!readAhead) readAhead.reset(new uint8_t[READ_AHEAD_BYTES]);
    const int32_t got = ReadTls(readAhead.get(), READ_AHEAD_BYTES);
    if (got <= 0) return got;
    readAheadBegin = 0;
    readAheadEnd = got;
  }
  return TakeReadAhead(buffer, length);
}

int32_t SecureChannel::ReadSome(uint8_t* buffer, int32_t length) {
  if (length > 0 && readAheadBegin != readAheadEnd) return TakeReadAhead(buffer, length);
  return ReadTls(buffer, length);
}

int32_t SecureChannel::ReadTls(uint8_t* buffer, int32_t length) {
  const TlsResult read =
      RunTls([&](SSL* ssl) { return SSL_read(ssl, buffer, length); }, readDeadline);
  if (!read.ran) return -1;
  if (read.result > 0) return read.result;
  if (read.timedOut) {
    LOG_ERROR("ERROR: No answer from the server within " << readDeadline->LimitText()
                                                         << " seconds.");
    return -1;
  }
  // After our own Disconnect the failure is the expected end of the stream.
  const LogLevel level = disconnected ? LogLevel::INFO : LogLevel::ERROR;
  switch (read.tlsError) {
    case SSL_ERROR_SSL:
      BQ_LOG(level, "ERROR: Error in SSL Read (" << read.tlsError << "): SSL_ERROR_SSL");
      break;
    case SSL_ERROR_WANT_READ:
      BQ_LOG(level, "ERROR: Error in SSL Read (" << read.tlsError << "): SSL_ERROR_WANT_READ");
      break;
    case SSL_ERROR_WANT_WRITE:
      BQ_LOG(level, "ERROR: Error in SSL Read (" << read.tlsError << "): SSL_ERROR_WANT_WRITE");
      break;
    case SSL_ERROR_WANT_X509_LOOKUP:
      BQ_LOG(level,
             "ERROR: Error in SSL Read (" << read.tlsError << "): SSL_ERROR_WANT_X509_LOOKUP");
      break;
    case SSL_ERROR_SYSCALL:
      BQ_LOG(level, "ERROR: Error in SSL Read (" << read.tlsError << "): SSL_ERROR_SYSCALL");
      break;
    case SSL_ERROR_ZERO_RETURN:
      BQ_LOG(level, "ERROR: Error in SSL Read (" << read.tlsError << "): SSL_ERROR_ZERO_RETURN");
      break;
    default:
      BQ_LOG(level, "ERROR: Error in SSL Read: " << read.tlsError);
      break;
  }
  errno = read.savedErrno;
  ReportTlsError("SSL_read", read.result, read.tlsError, level);
  return read.result;
}

bool SecureChannel::WriteAll(const uint8_t* data, size_t length) {
  size_t written = 0;
  while (written < length) {
    const int piece = static_cast<int>(std::min<size_t>(length - written, INT_MAX));
    const TlsResult write = RunTls([&](SSL* ssl) { return SSL_write(ssl, data + written, piece); });
    if (!write.ran) return false;
    if (write.result > 0) {
      written += static_cast<size_t>(write.result);
      continue;
    }
    // A write failing after our own Disconnect is the end that was asked for.
    const LogLevel level = DisconnectRequested() ? LogLevel::INFO : LogLevel::ERROR;
    BQ_LOG(level, "ERROR: SSL Write Error: " << write.tlsError);
    errno = write.savedErrno;
    ReportTlsError("SSL_write", write.result, write.tlsError, level);
    return false;
  }
  return true;
}

WireMessagePtr SecureChannel::ReadMessage() { return ReadFramedMessage(*this); }

WireMessagePtr SecureChannel::ReadMessage(const Deadline& deadline) {
  readDeadline = &deadline;
  WireMessagePtr message = ReadFramedMessage(*this);
  readDeadline = nullptr;
  return message;
}

bool SecureChannel::WriteMessage(const WireMessage& message) {
  return WriteFramedMessage(*this, message);
}

bool SecureChannel::WriteFrames(const FrameBatch& batch) { return WriteFrameBatch(*this, batch); }

void SecureChannel::Disconnect() {
  LOG_INFO("INFO: Disconnecting SSL.");
  bool haveSession;
  {
    std::lock_guard<std::mutex> lock(tlsMutex);
    haveSession = session != nullptr;
  }
  if (!haveSession || socket == nullptr) return;
  // Shutting down wakes a reader blocked on the socket (closing would not); the descriptor is
  // closed by the socket's owner only after Shutdown, so its number cannot be reused while the
  // session may still touch it.
  disconnected = true;
  socket->ShutdownBoth();
  socket->Retire();
}

void SecureChannel::Shutdown() {
  std::lock_guard<std::mutex> lock(tlsMutex);
  if (session) {
    // One attempt at the close notification; after Disconnect the socket cannot carry it.
    if (!disconnected && SSL_is_init_finished(session.get())) SSL_shutdown(session.get());
    ERR_clear_error();
    session.reset();
  }
  context.reset();
}

void SecureChannel::ReportTlsError(const std::string& operation, int result, int tlsError,
                                   LogLevel level) {
  const int systemError = errno;
  InitTlsLibrary();  // for the error texts
  const char* file = nullptr;
  int line = 0;
  const unsigned long code = ERR_get_error_all(&file, &line, nullptr, nullptr, nullptr);
  if (code == 0 || file == nullptr) {
    file = "NULL";
    line = -1;
  }
  BQ_LOG(level, "SSL error: " << operation << " returned " << result << " (error = " << tlsError
                              << ", code = " << code << ", errno = " << systemError
                              << ", file = " << file << ", line = " << line << ")");
  if (tlsError == SSL_ERROR_SYSCALL) {
    // The handshake of this TLS library fails with -1, not 0, when the peer hangs up; with no
    // system error behind it (errno 0) that is the end of the stream too.
    if (result == 0 || (result == -1 && systemError == 0)) {
      BQ_LOG(level, "[SSL_ERROR_SYSCALL]: an EOF was observed that violates the protocol.");
    } else if (result == -1) {
      BQ_LOG(level, "[SSL_ERROR_SYSCALL]: the underlying BIO reported an I/O error.");
    } else {
      BQ_LOG(level, "[SSL_ERROR_SYSCALL]");
    }
  }
  // The text of the entry whose code is shown above: it names the cause.
  char text[512];
  ERR_error_string_n(code, text, sizeof text);
  BQ_LOG(level, "SSL Error Info: " << text);
  ERR_clear_error();
}

int SecureChannel::ctx_password_callback(char* buffer, int size, int, void*) {
  if (buffer == nullptr || size <= 0) return 0;
  const int length = std::min(size, static_cast<int>(sizeof BQ_KEY_PASSPHRASE - 1));
  memcpy(buffer, BQ_KEY_PASSPHRASE, static_cast<size_t>(length));
  return length;
}
