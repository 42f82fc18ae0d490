// The client's TLS 1.2 connection to a server, mutually authenticated, carrying framed messages.
#ifndef BQCLI_NET_SECURE_CHANNEL_H_
#define BQCLI_NET_SECURE_CHANNEL_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

#include "log/Logger.h"
#include "net/Deadline.h"
#include "proto/Frame.h"
#include "proto/WireMessage.h"

class TcpSocket;

// The files the channel reads, in its certificate directory.
constexpr char CA_BUNDLE_FILE[] = "bq-all-certs.crt";
constexpr char SPECIFIC_CLIENT_FILE[] = "specific_client.pem";
constexpr char GENERIC_CLIENT_FILE[] = "generic_client.pem";

// Threads: Connect, Shutdown and the destructor run on one thread while no other uses the
// channel. Once connected, one thread may read (ReadSome/ReadMessage) while another writes
// (WriteAll/WriteMessage), and a third may call Disconnect to end a blocked read. The channel
// serialises its own TLS calls; a reader waiting for data never holds up the writer.
class SecureChannel {
 public:
  // certificateDirectory holds bq-all-certs.crt, specific_client.pem and generic_client.pem;
  // the installation directory (the current one) by default. The handshake of Connect waits
  // at most handshakeTimeout for the server.
  explicit SecureChannel(std::string certificateDirectory = ".",
                         std::chrono::milliseconds handshakeTimeout = CONNECT_TIMEOUT);
  ~SecureChannel();
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;

  // The TLS 1.2 handshake over socket, which must stay open (not Close()d) until Shutdown has
  // run; the channel never owns it. serverName goes out as server name indication (none when
  // empty); the server's certificate must chain to bq-all-certs.crt and be valid for
  // expectedHost (a host name or an IP address). useMachineCertificate chooses
  // specific_client.pem when it exists, generic_client.pem otherwise. A server that keeps
  // silent ends the handshake at the channel's time-out, and Disconnect from another thread
  // ends it at once. False after ERROR lines; the caller then still runs Disconnect and
  // Shutdown.
  bool Connect(TcpSocket* socket, const std::string& serverName, bool useMachineCertificate,
               const std::string& expectedHost);
  // Why the last Connect failed, for the person ("no answer within 30 seconds", "the server's
  // certificate is not trusted: ..."); empty after a success. The connecting thread only.
  const std::string& FailureReason() const { return failureReason; }

  // Up to length bytes of the stream: those the framed reader fetched ahead and left over,
  // else one TLS read; waits for data. 0 or less when the connection is closed, broken or
  // disconnected (after ERROR lines, or INFO lines once Disconnect was called); -1 with no
  // session.
  int32_t ReadSome(uint8_t* buffer, int32_t length);
  // Writes all length bytes; false after ERROR lines.
  bool WriteAll(const uint8_t* data, size_t length);

  // The byte stream that the framed reads run over. A small read fetches as much as one TLS
  // read gives and keeps the rest for the reads after it, so a frame's prefix and the frames
  // behind it cost no TLS call each; a read of a whole record or more goes straight into
  // buffer. Same results as ReadSome.
  int32_t Read(uint8_t* buffer, int32_t length);

  // One framed message, its type derived and counted; null at the end of the connection.
  WireMessagePtr ReadMessage();
  // The same, but null also once deadline has passed with the message not yet whole (after an
  // ERROR line that names the limit); the stream's position is then unknown.
  WireMessagePtr ReadMessage(const Deadline& deadline);
  // Writes message as one frame and counts it; false after an ERROR line.
  bool WriteMessage(const WireMessage& message);
  // Writes the frames of batch in one go and counts each; false after an ERROR line.
  bool WriteFrames(const FrameBatch& batch);

  // Shuts the socket down in both directions: a blocked read returns with its error, later
  // writes fail, and the socket's Descriptor() reads -1. The descriptor itself is closed by
  // its owner after Shutdown. Safe to call while another thread reads or writes.
  void Disconnect();
  // Whether Disconnect has shut the socket down: a read failing from then on is the end our
  // own side asked for, not a lost connection. Any thread.
  bool DisconnectRequested() const { return disconnected.load(); }
  // Sends the close notification (unless disconnected) and frees the TLS session and context.
  // Only once no other thread reads or writes.
  void Shutdown();

  // Logs the error of a TLS call: the first entry of this thread's error queue, errno, and for
  // a system-call error (5) what the result means, at level. Empties the error queue.
  static void ReportTlsError(const std::string& operation, int result, int tlsError,
                             LogLevel level = LogLevel::ERROR);
  // Gives the TLS library the client key pass phrase (the BQ_KEY_PASSPHRASE setting).
  static int ctx_password_callback(char* buffer, int size, int rwflag, void* userData);
  // Whether the certificate in the PEM file at path was issued by an issuer whose common name
  // lies under domain. Reads at most 20000 bytes; every failure is logged and gives false.
  static bool VerifyMachineCertificate(const std::string& path, const std::string& domain);

 private:
  struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  struct SslCtxDeleter {
    void operator()(SSL_CTX* tlsContext) const { SSL_CTX_free(tlsContext); }
  };
  // The outcome of one TLS operation run to completion.
  struct TlsResult {
    bool ran = false;  // false when there was no session
    int result = -1;
    int tlsError = 0;  // SSL_get_error for result
    int savedErrno = 0;
    bool timedOut = false;  // the deadline passed while waiting for the socket
  };

  // One TLS read into buffer, with the log lines of a failure (ReadSome without the bytes
  // fetched ahead).
  int32_t ReadTls(uint8_t* buffer, int32_t length);
  // Moves up to length of the bytes fetched ahead into buffer; their count.
  int32_t TakeReadAhead(uint8_t* buffer, int32_t length);
  bool LoadCredentials(bool useMachineCertificate);
  // The person's words for a failed handshake; reads, but leaves, the TLS error queue.
  static std::string HandshakeFailureReason(const TlsResult& handshake, const Deadline& deadline);
  bool PrepareSession(const std::string& serverName, const std::string& expectedHost);
  // Runs call (an SSL_* operation on session) under tlsMutex until it no longer waits for the
  // socket, or until deadline (when given) passes; the waits happen outside the lock.
  template <class Call>
  TlsResult RunTls(Call call, const Deadline* deadline = nullptr);
  std::string FilePath(const char* name) const;

  // session and context: set by Connect, which runs alone; afterwards guarded by tlsMutex.
  std::unique_ptr<SSL, SslDeleter> session;
  std::unique_ptr<SSL_CTX, SslCtxDeleter> context;
  TcpSocket* socket = nullptr;  // not owned; set by Connect
  // Serialises every call into session and context: the reader and the writer thread hold it
  // for the TLS work only and wait for the socket without it.
  std::mutex tlsMutex;
  int descriptor = -1;  // the socket's descriptor, set by Connect; stays valid after Disconnect
  std::atomic<bool> disconnected{false};
  const std::string certificateDirectory;
  const std::chrono::milliseconds handshakeTimeout;
  std::string failureReason;  // set by Connect
  // The limit of the read under way, set by ReadMessage(deadline) for its own reads; the one
  // reading thread's.
  const Deadline* readDeadline = nullptr;

  // Plain text fetched ahead of the framed reader: what one TLS read gave beyond the bytes
  // asked for. Bytes past a frame's end wait here for the next read, so a handshake that reads
  // on its own thread leaves them to the receive thread after it. Used by the one reading
  // thread of the time (see above); allocated by the first small read.
  static constexpr int32_t READ_AHEAD_BYTES = 16 * 1024;  // one TLS record's plain text
  std::unique_ptr<uint8_t[]> readAhead;
  int32_t readAheadBegin = 0;
  int32_t readAheadEnd = 0;
};

#endif  // BQCLI_NET_SECURE_CHANNEL_H_
