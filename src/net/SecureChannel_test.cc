/*
 * Runs the TLS channel against servers on loopback, from loading certificates through the
 * handshake and message traffic to shutdown, and checks its error reporting. The usual path is an
 * InstallDir with the certificate files, a LogCapture, a TlsTestServer that is given its session,
 * and then a Client that connects; the session has to be set first because Connect waits for the
 * server's side of the handshake. Results are judged by return values, by what the server saw and
 * by the exact text and level of log lines, so rewording a log line in the channel breaks tests
 * here.
 */
#include "net/SecureChannel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "BuildConfig.h"
#include "log/testing/LogCapture.h"
#include "net/TcpSocket.h"
#include "net/testing/BlockedThread.h"
#include "net/testing/TempDir.h"
#include "net/testing/TlsTestServer.h"
#include "proto/Frame.h"

namespace {

using namespace bqprotomsg;

const std::string DOMAIN = BQ_SERVICE_DOMAIN;

// An installation directory holding the channel's three files from the test PKI.
class InstallDir : public TempDir {
 public:
  // Each test gets its own copies, so it can remove or spoil a file without touching the shared
  // test data.
  InstallDir() {
    for (const char* name : {CA_BUNDLE_FILE, SPECIFIC_CLIENT_FILE, GENERIC_CLIENT_FILE}) {
      CopyIn(TestDataPath(name), name);
    }
  }
};

// A TCP connection to a test server and the channel over it; the channel goes first.
struct Client {
  explicit Client(const std::string& directory,
                  std::chrono::milliseconds handshakeTimeout = CONNECT_TIMEOUT)
      : channel(directory, handshakeTimeout) {}
  // Also runs when an ASSERT leaves the test early, or after the test has called Disconnect or
  // Shutdown itself, so both must bear being called again and without a session.
  ~Client() {
    channel.Disconnect();
    channel.Shutdown();
  }
  bool Connect(uint16_t port, bool useMachineCertificate = false,
               const std::string& serverName = DOMAIN, const std::string& host = "localhost") {
    return socket.Connect("127.0.0.1", port) &&
           channel.Connect(&socket, serverName, useMachineCertificate, host);
  }
  TcpSocket socket;
  SecureChannel channel;
};

std::string Pattern(int index, size_t size) {
  std::string bytes(size, '\0');
  // Index 1 starts with 131, 138, 145. As 131 is odd, indexes that differ modulo 256 give
  // different first bytes, and within one pattern the values repeat only after 256 bytes, so
  // swapped or shifted data shows up.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((index * 131 + i * 7) & 0xFF);
  return bytes;
}

WireMessage DisplayMessage(int index, size_t size) {
  WireMessage message;
  message.mutable_display()->set_display_data(Pattern(index, size));
  // The index travels in the message too, so a receiver can check the order even when the payload
  // is empty.
  message.mutable_display()->set_stream_id(static_cast<uint32_t>(index));
  DeriveMessageType(message);
  return message;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  // Reads to the end of the stream and doesn't ask for a size first, which suits /proc files,
  // whose reported size is 0. A file that can't be opened gives an empty string.
  all << in.rdbuf();
  return all.str();
}

// Writes certificate and key as the PKI does (certificate, then the key encrypted under
// passphrase) into path.
void WriteClientPem(const std::string& path, const std::string& certificateFrom,
                    const std::string& keyFrom, const std::string& passphrase) {
  // The unique_ptr closes the file when an ASSERT below returns early, and doesn't call fclose on
  // a null pointer.
  std::unique_ptr<FILE, int (*)(FILE*)> certificateFile(fopen(certificateFrom.c_str(), "r"),
                                                        fclose);
  std::unique_ptr<FILE, int (*)(FILE*)> keyFile(fopen(keyFrom.c_str(), "r"), fclose);
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_TRUE(certificateFile && keyFile);
  X509* certificate = PEM_read_X509(certificateFile.get(), nullptr, nullptr, nullptr);
  // With no callback given, OpenSSL takes the last argument as the pass phrase. Both source keys
  // are encrypted under BQ_KEY_PASSPHRASE, whatever phrase the output gets.
  EVP_PKEY* key =
      PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, const_cast<char*>(BQ_KEY_PASSPHRASE));
  ASSERT_TRUE(certificate && key);
  std::unique_ptr<FILE, int (*)(FILE*)> out(fopen(path.c_str(), "w"), fclose);
  ASSERT_TRUE(out);
  EXPECT_EQ(PEM_write_X509(out.get(), certificate), 1);
  EXPECT_EQ(PEM_write_PKCS8PrivateKey(out.get(), key, EVP_aes_256_cbc(), passphrase.data(),
                                      static_cast<int>(passphrase.size()), nullptr, nullptr),
            1);
  X509_free(certificate);
  EVP_PKEY_free(key);
}

// Reads exactly n bytes from a plain descriptor.
bool ReadExactly(int fd, size_t n) {
  // The bytes are dropped; callers only need them taken off the wire.
  char buffer[4096];
  while (n > 0) {
    const ssize_t got = read(fd, buffer, std::min(n, sizeof buffer));
    // End of stream and a read error both count as failure, since n bytes can no longer be had.
    if (got <= 0) return false;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Waits (at most 10 s) until thread tid of this process sleeps in the kernel.
bool WaitUntilSleeping(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string stat = Slurp(path);
    // The line has the form "1234 (name) S ...". The name may itself contain ") ", so the search
    // runs from the end.
    const size_t end = stat.rfind(") ");
    // S is an interruptible sleep, whatever the thread waits for; WaitUntilBlockedIn is used where
    // the system call matters. If the thread has gone, the text is empty and the loop goes on to
    // the deadline.
    if (end != std::string::npos && stat.compare(end + 2, 1, "S") == 0) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(SecureChannel, ConnectsAndCarriesMessages) {
  const std::string generic = "bqcli Test Root CA";
  const std::string machine = "machine-ca." + DOMAIN;
  // Compared letter for letter with the log, spelling included.
  const char* genericLine =
      "INFO: No machine-specific certificate, loading generic client certifcate.";
  // useMachineCertificate is what the caller asks for and specificFilePresent is what the
  // directory offers. Only with both does the server see the machine certificate; otherwise the
  // channel falls back on the generic one and still connects.
  struct Case {
    const char* name;
    bool useMachineCertificate;
    bool specificFilePresent;
    std::string serverName;
    std::string host;
    std::string clientIssuer;  // which certificate the server saw
    const char* certificateLine;
  } cases[] = {
      {"machine certificate", true, true, DOMAIN, "localhost", machine,
       "INFO: Loading machine-specific client certifcate."},
      {"generic certificate", false, true, DOMAIN, "localhost", generic, genericLine},
      {"machine certificate missing", true, false, DOMAIN, "localhost", generic, genericLine},
      {"no server name indication", false, true, "", "localhost", generic, genericLine},
      {"host given as IP address", false, true, DOMAIN, "127.0.0.1", generic, genericLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallDir dir;
    if (!c.specificFilePresent) dir.Remove(SPECIFIC_CLIENT_FILE);
    // Debug mode is needed for the SNI line checked below, which is logged at DEBUG level.
    LogCapture capture(/*debugMode=*/true);
    TlsTestServer server;
    server.ServeOne(EchoSession);
    Client client(dir.path());
    ASSERT_TRUE(client.Connect(server.port(), c.useMachineCertificate, c.serverName, c.host));

    const WireMessage sent = DisplayMessage(7, 40000);  // more than one TLS record
    ASSERT_TRUE(client.channel.WriteMessage(sent));
    WireMessagePtr back = client.channel.ReadMessage();
    ASSERT_TRUE(back);
    // Comparing the serialized form covers the stream id and the message type along with the
    // payload.
    EXPECT_EQ(back->SerializeAsString(), sent.SerializeAsString());

    client.channel.Disconnect();
    EXPECT_EQ(client.socket.Descriptor(), -1);
    // The server's thread records what it saw, so it has to finish before seen() is read.
    server.Join();
    EXPECT_EQ(server.seen().clientIssuer, c.clientIssuer);
    EXPECT_EQ(server.seen().serverName, c.serverName);
    EXPECT_TRUE(capture.Contains(std::string(" INFO: ") + OpenSSL_version(OPENSSL_VERSION) + "\n"));
    EXPECT_TRUE(capture.Contains(std::string(" INFO: ") + c.certificateLine + "\n"));
    // Checks both directions: the line must be there when a server name was given and absent when
    // it was empty.
    EXPECT_EQ(capture.Contains(" DEBUG: set domain name for SNI : " + DOMAIN + "\n"),
              !c.serverName.empty());
    EXPECT_TRUE(capture.Contains(" INFO: INFO: SSL connection established.\n"));
    EXPECT_FALSE(capture.Contains(" ERROR: "));
  }
}

TEST(SecureChannel, RefusesAServerItCannotTrust) {
  // The first two cases change the server's certificate; the last two keep the default one and
  // change the name the client expects.
  struct Case {
    const char* name;
    TlsTestServer::Config server;
    std::string host;
    std::string line;
  } cases[] = {
      {"certificate from another CA",
       {"other-ca-server.crt", "other-ca-server.key"},
       "localhost",
       " ERROR: ERROR: Server certificate not accepted: unable to get local issuer certificate\n"},
      {"certificate for another host",
       {"otherhost-server.crt", "otherhost-server.key"},
       "localhost",
       " ERROR: ERROR: Server certificate is not valid for host 'localhost'.\n"},
      {"another IP address",
       {},
       "127.0.0.2",
       " ERROR: ERROR: Server certificate is not valid for host '127.0.0.2'.\n"},
      {"name that only partly matches",
       {},
       "localhost.evil.example",
       " ERROR: ERROR: Server certificate is not valid for host 'localhost.evil.example'.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallDir dir;
    LogCapture capture;
    TlsTestServer server(c.server);
    server.ServeOne(EchoSession);
    Client client(dir.path());
    // Asks for the machine certificate, which this directory holds, so that there is an identity
    // to withhold from the wrong server.
    EXPECT_FALSE(client.Connect(server.port(), /*useMachineCertificate=*/true, DOMAIN, c.host));
    client.channel.Disconnect();
    server.Join();
    // The client gave up before showing its own certificate.
    EXPECT_FALSE(server.seen().handshakeDone);
    EXPECT_EQ(server.seen().clientSubject, "");
    // Error 1 is SSL_ERROR_SSL, a failure inside the TLS protocol and not on the socket.
    EXPECT_TRUE(
        capture.Contains(" ERROR: SSL error: SSL_connect() returned -1 (error = 1, code = "));
    EXPECT_TRUE(capture.Contains("certificate verify failed\n"));
    EXPECT_TRUE(capture.Contains(c.line)) << capture.Text();
    EXPECT_FALSE(capture.Contains("SSL connection established"));
  }
}

// Each case spoils one file and expects the line that names it. The channel fails while loading
// its files, before it needs an answer, so a listener without a TLS session is enough.
TEST(SecureChannel, SetupFailuresLogTheLineOfTheFileInUse) {
  const std::string otherPassphrase = "not the pass phrase";
  struct Case {
    const char* name;
    bool useMachineCertificate;
    std::function<void(const InstallDir&)> spoil;
    // Compared letter for letter. The two private key lines differ in wording: the generic one
    // reads "filed", the specific one "failed".
    const char* line;
  } cases[] = {
      {"no certificate authority file", false,
       [](const InstallDir& dir) { dir.Remove(CA_BUNDLE_FILE); },
       "ERROR: SSL_CTX_load_verify_locations() failed on 'bq-all-certs.crt'."},
      {"generic file without a certificate", false,
       [](const InstallDir& dir) { dir.Write(GENERIC_CLIENT_FILE, "no PEM here\n"); },
       "ERROR: SSL_CTX_use_certificate_file() failed on 'generic_client.pem'."},
      {"specific file without a certificate", true,
       [](const InstallDir& dir) { dir.Write(SPECIFIC_CLIENT_FILE, "no PEM here\n"); },
       "ERROR: SSL_CTX_use_certificate_file() failed on 'specific_client.pem'."},
      {"generic key under another pass phrase", false,
       [&](const InstallDir& dir) {
         const std::string path = dir.Path(GENERIC_CLIENT_FILE);
         const std::string original = TestDataPath(GENERIC_CLIENT_FILE);
         // Certificate and key stay a matching pair; only the encryption differs, so the failure
         // comes from decrypting the key with the channel's own pass phrase.
         WriteClientPem(path, original, original, otherPassphrase);
       },
       "ERROR: SSL_CTX_use_PrivateKey_file() filed on 'generic_client.pem'."},
      {"specific key under another pass phrase", true,
       [&](const InstallDir& dir) {
         const std::string path = dir.Path(SPECIFIC_CLIENT_FILE);
         const std::string original = TestDataPath(SPECIFIC_CLIENT_FILE);
         WriteClientPem(path, original, original, otherPassphrase);
       },
       "ERROR: SSL_CTX_use_PrivateKey_file() failed on 'specific_client.pem'."},
      {"key of another certificate", false,
       [](const InstallDir& dir) {
         // Here the key decrypts, but it doesn't belong to the certificate. OpenSSL compares a new
         // key with the certificate already loaded, so the same call fails as with a wrong pass
         // phrase.
         WriteClientPem(dir.Path(GENERIC_CLIENT_FILE), TestDataPath(GENERIC_CLIENT_FILE),
                        TestDataPath(SPECIFIC_CLIENT_FILE), BQ_KEY_PASSPHRASE);
       },
       "ERROR: SSL_CTX_use_PrivateKey_file() filed on 'generic_client.pem'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallDir dir;
    c.spoil(dir);
    LogCapture capture;
    LoopbackListener listener;
    Client client(dir.path());
    EXPECT_FALSE(client.Connect(listener.port(), c.useMachineCertificate));
    EXPECT_TRUE(capture.Contains(std::string(" ERROR: ") + c.line + "\n")) << capture.Text();
    // However the key fails to load, the pass phrase must stay out of the log.
    EXPECT_FALSE(capture.Contains(BQ_KEY_PASSPHRASE));
  }
}

TEST(SecureChannel, PeerClosingDuringTheHandshakeIsAnUnexpectedEof) {
  InstallDir dir;
  LogCapture capture;
  TlsTestServer server;
  // Take the client's first record (its hello) off the wire, then hang up.
  server.AcceptRaw([](int fd) {
    // A TLS record starts with one byte of type, two of version and two of length.
    unsigned char header[5];
    if (read(fd, header, sizeof header) != sizeof header) return;
    // The length is big-endian: bytes 2 and 0 mean 2 * 256 + 0 = 512. The body has to be read
    // before hanging up, because closing a TCP socket with unread data sends a reset, and the
    // client would then see a connection error and not an end of stream.
    ReadExactly(fd, static_cast<size_t>(header[3] << 8 | header[4]));
  });
  Client client(dir.path());
  EXPECT_FALSE(client.Connect(server.port()));
  // This TLS library ends the handshake with -1 (not 0) and no system error on a hang-up.
  EXPECT_TRUE(
      capture.Contains(" ERROR: SSL error: SSL_connect() returned -1 (error = 5, code = 0, "
                       "errno = 0, file = NULL, line = -1)\n"))
      << capture.Text();
  EXPECT_TRUE(capture.Contains(
      " ERROR: [SSL_ERROR_SYSCALL]: an EOF was observed that violates the protocol.\n"));
}

// A server that takes the connection and never answers the client's hello; it lets go when
// the client hangs up.
void KeepSilent(int fd) {
  char buffer[4096];
  // Ends on 0, when the client has hung up, or on a read error.
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

TEST(SecureChannel, SilentServerEndsTheHandshakeAtTheTimeOut) {
  InstallDir dir;
  LogCapture capture;
  TlsTestServer server;
  server.AcceptRaw(KeepSilent);
  // 300 ms keeps the test short; the log gives the limit in seconds, as 0.3.
  Client client(dir.path(), std::chrono::milliseconds(300));
  EXPECT_FALSE(client.Connect(server.port()));
  EXPECT_TRUE(capture.Contains(" ERROR: ERROR: TLS handshake timed out after 0.3 seconds.\n"))
      << capture.Text();
  // Error 2 is SSL_ERROR_WANT_READ: the handshake was still waiting for the server when the limit
  // passed.
  EXPECT_TRUE(capture.Contains(" ERROR: SSL error: SSL_connect() returned -1 (error = 2, "));
  EXPECT_FALSE(capture.Contains("INFO: SSL connection established."));
}

// The login's abort shuts the socket down while the handshake waits for the server: the
// handshake ends at once and not at its time-out.
TEST(SecureChannel, SocketShutdownEndsAWaitingHandshake) {
  InstallDir dir;
  LogCapture capture;
  TlsTestServer server;
  server.AcceptRaw(KeepSilent);
  // The limit is far longer than the test should take, so a handshake that ends soon was ended by
  // the shutdown.
  Client client(dir.path(), std::chrono::seconds(60));
  // TCP is connected here and not in the other thread, so ShutdownBoth below has a connected
  // socket to act on.
  ASSERT_TRUE(client.socket.Connect("127.0.0.1", server.port()));
  std::promise<pid_t> handshakeTid;
  // The future is declared after the client, so on an early return its destructor waits for the
  // handshake thread before the client is destroyed.
  std::future<bool> handshake = std::async(std::launch::async, [&] {
    handshakeTid.set_value(CurrentThreadId());
    return client.channel.Connect(&client.socket, DOMAIN, false, "localhost");
  });
  // The shutdown must come while the handshake is blocked waiting for the server; any earlier and
  // the test would take another path through Connect.
  ASSERT_TRUE(WaitUntilBlockedIn(handshakeTid.get_future().get(), SYS_ppoll));
  client.socket.ShutdownBoth();
  EXPECT_FALSE(handshake.get());
  EXPECT_TRUE(capture.Contains(" ERROR: SSL error: SSL_connect() returned ")) << capture.Text();
  EXPECT_FALSE(capture.Contains("timed out")) << capture.Text();
}

TEST(SecureChannel, CleanCloseByTheServerEndsTheRead) {
  InstallDir dir;
  LogCapture capture;
  TlsTestServer server;
  // SSL_shutdown sends the TLS close message, which the client sees as an orderly end, error 6,
  // and not as a lost connection.
  server.ServeOne([](SSL* ssl) { SSL_shutdown(ssl); });
  Client client(dir.path());
  ASSERT_TRUE(client.Connect(server.port()));
  uint8_t byte;
  // An orderly close gives 0; reading without a session gives -1, as WithoutASessionNothingMoves
  // checks.
  EXPECT_EQ(client.channel.ReadSome(&byte, 1), 0);
  EXPECT_TRUE(capture.Contains(" ERROR: ERROR: Error in SSL Read (6): SSL_ERROR_ZERO_RETURN\n"));
  EXPECT_TRUE(capture.Contains(" ERROR: SSL error: SSL_read returned 0 (error = 6, "));
  // The message reader finds the stream ended before the length prefix and reports that in its own
  // words.
  EXPECT_EQ(client.channel.ReadMessage(), nullptr);
  EXPECT_TRUE(capture.Contains(" ERROR: bad length read\n"));
}

// A read given a limit takes a message that comes in time, and gives up on a silent server
// at the limit with a line that names it.
TEST(SecureChannel, AReadWithALimitEndsWhenTheServerStaysSilent) {
  InstallDir dir;
  LogCapture capture;
  TlsTestServer server;
  server.ServeOne(EchoSession);
  Client client(dir.path());
  ASSERT_TRUE(client.Connect(server.port()));
  ASSERT_TRUE(client.channel.WriteMessage(DisplayMessage(3, 5000)));
  // The limit is generous, so this checks that giving one doesn't disturb a message that arrives
  // in time.
  WireMessagePtr echoed = client.channel.ReadMessage(Deadline(std::chrono::seconds(30)));
  ASSERT_NE(echoed, nullptr);
  EXPECT_EQ(echoed->display().display_data(), Pattern(3, 5000));

  // The one echo has been consumed and nothing else was sent, so the server has no more to say.
  EXPECT_EQ(client.channel.ReadMessage(Deadline(std::chrono::milliseconds(300))), nullptr);
  EXPECT_TRUE(capture.Contains(" ERROR: ERROR: No answer from the server within 0.3 seconds.\n"))
      << capture.Text();
}

TEST(SecureChannel, DisconnectEndsABlockedReadAndLaterWrites) {
  InstallDir dir;
  LogCapture capture;
  TlsTestServer server;
  server.ServeOne(EchoSession);
  Client client(dir.path());
  ASSERT_TRUE(client.Connect(server.port()));
  // Kept now because Descriptor() gives -1 after Disconnect, while the checks at the end need the
  // real number.
  const int fd = client.socket.Descriptor();

  std::promise<pid_t> readerTid;
  // Starts out non-null, so the null seen after the join must have come from ReadMessage.
  WireMessagePtr got = std::make_unique<WireMessage>();
  std::thread reader([&] {
    readerTid.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
    got = client.channel.ReadMessage();
  });
  // Makes sure that Disconnect meets a read already waiting, not one that has yet to start.
  EXPECT_TRUE(WaitUntilSleeping(readerTid.get_future().get()));
  client.channel.Disconnect();
  reader.join();
  EXPECT_EQ(got, nullptr);
  EXPECT_TRUE(capture.Contains(" INFO: INFO: Disconnecting SSL.\n"));
  // The read ended because we asked: its lines are no errors, and no frame was cut.
  EXPECT_TRUE(capture.Contains(" INFO: ERROR: Error in SSL Read ("));
  EXPECT_TRUE(capture.Contains(" INFO: SSL error: SSL_read returned "));
  EXPECT_EQ(capture.ErrorLines(), std::vector<std::string>{});
  EXPECT_FALSE(capture.Contains("bad length read"));
  EXPECT_TRUE(client.channel.DisconnectRequested());

  // So does a later write.
  EXPECT_FALSE(client.channel.WriteMessage(DisplayMessage(1, 100)));
  EXPECT_TRUE(capture.Contains(" INFO: ERROR: SSL Write Error: "));
  EXPECT_TRUE(capture.Contains(" INFO: bad write\n"));
  EXPECT_EQ(capture.ErrorLines(), std::vector<std::string>{});

  // The descriptor reads -1 at once but is released only after the TLS objects are gone.
  EXPECT_EQ(client.socket.Descriptor(), -1);
  // F_GETFD succeeds only on an open descriptor. Keeping it open stops the system from giving the
  // same number to another file while the TLS objects still refer to it.
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  // The order matters: the TLS objects go first and the descriptor they use is closed after them.
  client.channel.Shutdown();
  client.socket.Close();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(SecureChannel, DisconnectEndsAWriteBlockedOnAPeerThatDoesNotRead) {
  InstallDir dir;
  LogCapture capture;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TlsTestServer server;
  // The session keeps the connection open but never reads. It holds its own copy of the shared
  // future, so it doesn't depend on the local variable.
  server.ServeOne([released](SSL*) { released.wait(); });
  Client client(dir.path());
  ASSERT_TRUE(client.Connect(server.port()));

  std::promise<pid_t> writerTid;
  std::atomic<int> written{0};
  std::thread writer([&] {
    writerTid.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
    const WireMessage message = DisplayMessage(1, 16384);
    while (client.channel.WriteMessage(message)) ++written;
  });
  // The socket buffers fill up and the writer waits for room that never comes.
  EXPECT_TRUE(WaitUntilSleeping(writerTid.get_future().get()));
  client.channel.Disconnect();
  writer.join();
  // Some messages got through before the buffers filled, so the write that failed was a later one
  // and not the first.
  EXPECT_GT(written.load(), 0);
  // The write ended because we asked: its lines are no errors.
  EXPECT_TRUE(capture.Contains(" INFO: ERROR: SSL Write Error: 5\n"));
  EXPECT_TRUE(capture.Contains(" INFO: bad write\n"));
  EXPECT_EQ(capture.ErrorLines(), std::vector<std::string>{});
  // Until this the server's session stays in wait() and can't return.
  release.set_value();
}

// Both channel threads at full speed on one session: every byte must arrive, in order. The
// reader starts first and waits for data, so a reader that kept the session to itself while
// waiting would stall the writer and, through the echo, itself.
TEST(SecureChannel, FramesBothWaysAtOnceArriveIntact) {
  constexpr int FRAMES = 5000;
  // Frame 0 is empty, frame 1 has 7919 bytes, frame 2 has 15838 and frame 3 has 23757 - 20000 =
  // 3757. Each hundredth frame, starting with 99, has 70000 bytes and so needs at least five TLS
  // records.
  const auto frameSize = [](int i) -> size_t {
    return i % 100 == 99 ? 70000 : static_cast<size_t>(i) * 7919 % 20000;
  };
  InstallDir dir;
  LogCapture capture;
  TlsTestServer server;
  server.ServeOne(EchoSession);
  Client client(dir.path());
  ASSERT_TRUE(client.Connect(server.port()));

  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < FRAMES; ++i) {
      // Stops at the first failure, leaving written at the number of frames sent so far.
      if (!client.channel.WriteMessage(DisplayMessage(i, frameSize(i)))) return;
      written = i + 1;
    }
  });
  int intact = 0;
  for (; intact < FRAMES; ++intact) {
    WireMessagePtr message = client.channel.ReadMessage();
    // Checks order by the stream id and content by the pattern. The loop stops at the first
    // mismatch, so intact is the number of good frames before it.
    if (!message || message->display().stream_id() != static_cast<uint32_t>(intact) ||
        message->display().display_data() != Pattern(intact, frameSize(intact))) {
      break;
    }
  }
  EXPECT_EQ(intact, FRAMES);
  EXPECT_FALSE(capture.Contains(" ERROR: "));
  client.channel.Disconnect();  // frees a writer stuck on a full socket after a failure
  writer.join();
  EXPECT_EQ(written.load(), FRAMES);
}

// Frames that share TLS records with the ones before them: a reader on one thread takes the
// first (as the handshake does), and the rest, and the bytes behind them, reach the reader
// that comes after it on another thread.
TEST(SecureChannel, BytesReadAheadStayForTheNextReader) {
  std::string stream;
  for (int i = 0; i < 4; ++i) {
    size_t size = 0;
    // Payloads of 10, 11, 12 and 30000 bytes: the small frames fit into one record together, while
    // the last one is larger than a record and must continue in another.
    const WireMessage message = DisplayMessage(i, i == 3 ? 30000 : 10 + static_cast<size_t>(i));
    FrameBuffer frame = SerializeFrame(message, &size);
    stream.append(reinterpret_cast<const char*>(frame.get()), size);
  }
  // Four bytes that belong to no frame, to be fetched with ReadSome after the last message.
  stream += "tail";
  InstallDir dir;
  LogCapture capture;
  TlsTestServer server;
  server.ServeOne([&](SSL* ssl) {
    SslWriteAll(ssl, reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    uint8_t byte;
    SSL_read(ssl, &byte, 1);  // until the client goes
  });
  Client client(dir.path());
  ASSERT_TRUE(client.Connect(server.port()));

  // Read on this thread and finished before the other reader starts, so the two never read at the
  // same time.
  WireMessagePtr first = client.channel.ReadMessage();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->display().display_data(), Pattern(0, 10));
  // Written by the reader thread and looked at only after the join, so neither this nor tail needs
  // a lock.
  std::vector<std::string> later;
  std::string tail(4, '\0');
  std::thread reader([&] {
    for (int i = 1; i < 4; ++i) {
      WireMessagePtr message = client.channel.ReadMessage();
      later.push_back(message ? message->display().display_data() : "(none)");
    }
    int32_t got = 0;
    // ReadSome may return fewer bytes than asked for, so the loop goes on until it has four or the
    // stream ends.
    while (got < 4) {
      const int32_t n = client.channel.ReadSome(reinterpret_cast<uint8_t*>(&tail[got]), 4 - got);
      if (n <= 0) break;
      got += n;
    }
  });
  reader.join();
  EXPECT_EQ(later, (std::vector<std::string>{Pattern(1, 11), Pattern(2, 12), Pattern(3, 30000)}));
  EXPECT_EQ(tail, "tail");
  EXPECT_FALSE(capture.Contains(" ERROR: "));
}

// The bytes of message's whole frame.
std::string FrameBytes(const WireMessage& message) {
  size_t size = 0;
  FrameBuffer frame = SerializeFrame(message, &size);
  return std::string(reinterpret_cast<const char*>(frame.get()), size);
}

// One frame sent as two TLS records, cut at every byte of its prefix and body in turn (a
// record is one TLS read): each cut leaves the read-ahead ending at that point. The large
// frame is cut in its prefix and around the read-ahead's size, where a body read stops being
// served from the read-ahead and goes straight into the frame's buffer.
TEST(SecureChannel, FramesCutAcrossReadsAnywhereArriveWhole) {
  struct Case {
    const char* name;
    size_t bodySize;
    std::vector<size_t> cuts;  // empty: every byte
  } cases[] = {
      {"small frame, every byte", 200, {}},
      {"large frame, prefix and read-ahead edges",
       40000,
       {1, 2, 3, 4, 5, 100, 16381, 16382, 16383, 16384, 16385, 16386, 16387, 16388, 32771}},
  };
  // Not const, because a case with no cuts has its list filled in here.
  for (Case& c : cases) {
    const WireMessage message = DisplayMessage(7, c.bodySize);
    const std::string frame = FrameBytes(message);
    if (c.cuts.empty()) {
      // Runs from 1 to one less than the size, so neither of the two writes is ever empty.
      for (size_t cut = 1; cut < frame.size(); ++cut) c.cuts.push_back(cut);
    }
    // Leaves the last byte alone in the second write. For the small frame this cut is already in
    // the list and is simply run twice.
    c.cuts.push_back(frame.size() - 1);
    InstallDir dir;
    LogCapture capture;
    TlsTestServer server;
    server.ServeOne([&](SSL* ssl) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
      for (size_t cut : c.cuts) {
        // The whole frame is sent once for each cut, and the client reads one message per cut in
        // the same order, so a failure message can name the cut.
        if (!SslWriteAll(ssl, bytes, cut) || !SslWriteAll(ssl, bytes + cut, frame.size() - cut)) {
          return;
        }
      }
      uint8_t byte;
      SSL_read(ssl, &byte, 1);  // until the client goes
    });
    Client client(dir.path());
    ASSERT_TRUE(client.Connect(server.port())) << c.name;
    for (size_t cut : c.cuts) {
      WireMessagePtr read = client.channel.ReadMessage();
      ASSERT_TRUE(read) << c.name << ", cut at " << cut;
      EXPECT_EQ(read->display().display_data(), message.display().display_data())
          << c.name << ", cut at " << cut;
      EXPECT_EQ(read->display().stream_id(), 7u) << c.name << ", cut at " << cut;
    }
    EXPECT_FALSE(capture.Contains(" ERROR: ")) << c.name;
  }
}

// Good frames and a bad one behind them in the same TLS record: the good ones arrive, then the
// bad one fails with its own line, as it would in a read of its own.
TEST(SecureChannel, BadFrameBehindGoodOnesInOneReadFailsWithItsLine) {
  struct Case {
    const char* name;
    // The prefix carries seven bits a byte, lowest first, and a set top bit means another byte
    // follows. FF FF FF FF 0F is thus 32 one bits, or -1 when signed; 80 80 80 80 08 is 8 * 2^28 =
    // 2^31; AC 02 is 44 + 2 * 128 = 300, of which only 150 bytes follow.
    std::string badBytes;
    const char* line;
  } cases[] = {
      {"prefix never ends", std::string(10, '\x80') + "\x01", "hmm, not ready for data..."},
      {"length -1", "\xFF\xFF\xFF\xFF\x0F", "Bad directBuffer (-1)"},
      {"length 2^31", std::string("\x80\x80\x80\x80\x08", 5), "Bad directBuffer (-2147483648)"},
      {"body cut by the close", std::string("\xAC\x02", 2) + std::string(150, 'b'),
       "Bad body read"},
  };
  for (const Case& c : cases) {
    // The three parts come to well under 16384 bytes, so one write can carry them in one record.
    const std::string record =
        FrameBytes(DisplayMessage(1, 30)) + FrameBytes(DisplayMessage(2, 300)) + c.badBytes;
    InstallDir dir;
    LogCapture capture;
    TlsTestServer server;
    server.ServeOne([&](SSL* ssl) {
      SslWriteAll(ssl, reinterpret_cast<const uint8_t*>(record.data()), record.size());
      // Without the close, the read of the frame cut short would wait for the other 150 bytes.
      SSL_shutdown(ssl);  // ends a frame left short
    });
    Client client(dir.path());
    ASSERT_TRUE(client.Connect(server.port())) << c.name;
    WireMessagePtr first = client.channel.ReadMessage();
    WireMessagePtr second = client.channel.ReadMessage();
    ASSERT_TRUE(first && second) << c.name;
    EXPECT_EQ(first->display().display_data(), Pattern(1, 30)) << c.name;
    EXPECT_EQ(second->display().display_data(), Pattern(2, 300)) << c.name;
    // The bad frame may already have been read ahead by now, but it must not be reported until its
    // own turn.
    EXPECT_FALSE(capture.Contains(" ERROR: ")) << c.name;
    EXPECT_EQ(client.channel.ReadMessage(), nullptr) << c.name;
    EXPECT_TRUE(capture.Contains(std::string(" ERROR: ") + c.line + "\n")) << c.name;
  }
}

// A channel that was never connected must fail reads and writes, and must also accept Disconnect
// and Shutdown.
TEST(SecureChannel, WithoutASessionNothingMoves) {
  SecureChannel channel;
  uint8_t byte = 0;
  EXPECT_EQ(channel.ReadSome(&byte, 1), -1);
  EXPECT_FALSE(channel.WriteAll(&byte, 1));
  channel.Disconnect();
  channel.Shutdown();
}

TEST(SecureChannel, ReportTlsErrorLines) {
  struct Case {
    const char* name;
    bool queued;  // an entry on the error queue
    int result;
    int tlsError;
    // Each entry is matched as the beginning of a logged line, so it can stop before parts that
    // vary, such as the source file name.
    std::vector<std::string> lines;
    // ECONNRESET is 104 on Linux, the errno in the expected lines. It comes last so that a case
    // can leave it out; the end-of-stream case sets 0, which is what separates an EOF from an I/O
    // error when the result is -1.
    int systemError = ECONNRESET;
  } cases[] = {
      {"empty queue, EOF",
       false,
       0,
       SSL_ERROR_SYSCALL,
       {"SSL error: op() returned 0 (error = 5, code = 0, errno = 104, file = NULL, line = -1)",
        "[SSL_ERROR_SYSCALL]: an EOF was observed that violates the protocol.",
        "SSL Error Info: error:00000000:lib(0)::reason(0)"}},
      {"I/O error",
       false,
       -1,
       SSL_ERROR_SYSCALL,
       {"[SSL_ERROR_SYSCALL]: the underlying BIO reported an I/O error."}},
      {"end of stream in the handshake",
       false,
       -1,
       SSL_ERROR_SYSCALL,
       {"[SSL_ERROR_SYSCALL]: an EOF was observed that violates the protocol."},
       0},
      {"other system-call result", false, 3, SSL_ERROR_SYSCALL, {"[SSL_ERROR_SYSCALL]\n"}},
      {"queued entry",
       true,
       -1,
       SSL_ERROR_SSL,
       {"SSL error: op() returned -1 (error = 1, code = 167772294, errno = 104, file = ",
        "SSL Error Info: error:0A000086:SSL routines::certificate verify failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    // An entry left on this thread's queue by earlier work would otherwise be reported in the
    // cases that expect an empty one.
    ERR_clear_error();
    // OpenSSL packs the library number, 20, and the reason, 134, into one code: 20 * 2^23 + 134 =
    // 167772294, which is 0A000086 in hexadecimal.
    if (c.queued) ERR_raise(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED);
    // Set right before the call, since the steps above may change errno themselves.
    errno = c.systemError;
    SecureChannel::ReportTlsError("op()", c.result, c.tlsError);
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(capture.Contains(" ERROR: " + line)) << line << "\n" << capture.Text();
    }
    // The marker must appear for a system-call error and for no other kind.
    EXPECT_EQ(capture.Contains("[SSL_ERROR_SYSCALL]"), c.tlsError == SSL_ERROR_SYSCALL);
    EXPECT_EQ(ERR_peek_error(), 0u);  // nothing left for the next report
  }
}

TEST(SecureChannel, PassphraseCallbackStaysInsideTheBuffer) {
  const std::string passphrase = BQ_KEY_PASSPHRASE;
  char buffer[64];
  // The filler shows whether the callback writes past the size it was given.
  memset(buffer, '#', sizeof buffer);
  // With room for 10 bytes the callback returns 10 and the first 10 characters of the pass phrase.
  // This needs a phrase of at least 10 characters, and the call below one of at most 64.
  EXPECT_EQ(SecureChannel::ctx_password_callback(buffer, 10, 0, nullptr), 10);
  EXPECT_EQ(std::string(buffer, 10), passphrase.substr(0, 10));
  // The byte after the limit is untouched, so no terminating zero is written there either.
  EXPECT_EQ(buffer[10], '#');
  EXPECT_EQ(SecureChannel::ctx_password_callback(buffer, sizeof buffer, 0, nullptr),
            static_cast<int>(passphrase.size()));
  EXPECT_EQ(std::string(buffer, passphrase.size()), passphrase);
}

}  // namespace
