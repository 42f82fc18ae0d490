// Test support: a client that plays a conversation with the stand-in service step by step over
// real TLS with the test PKI's generic client certificate, and a service on loopback ports.
#ifndef BQCLI_SERVER_TESTING_SCRIPTED_CLIENT_H_
#define BQCLI_SERVER_TESTING_SCRIPTED_CLIENT_H_

#include <memory>
#include <sstream>
#include <string>

#include "net/SecureChannel.h"
#include "net/TcpSocket.h"
#include "net/testing/TempDir.h"
#include "proto/WireMessage.h"
#include "server/ServerConfig.h"
#include "server/ServerLog.h"
#include "server/Service.h"

class ScriptedClient {
 public:
  ScriptedClient() = default;
  ~ScriptedClient();
  ScriptedClient(const ScriptedClient&) = delete;
  ScriptedClient& operator=(const ScriptedClient&) = delete;

  // TCP and TLS to 127.0.0.1:port; false when either fails.
  bool Connect(uint16_t port);
  // Writes message; with derive false its message_type stays absent, as the client writes
  // its manifest answers and one-time-code messages.
  bool Send(WireMessage message, bool derive = true);
  bool SendRaw(const std::string& bytes);
  // Writes bytes straight to the TCP connection, under TLS: a peer that breaks the TLS stream.
  bool SendOutsideTls(const std::string& bytes);
  // The next message that is not a log copy; null at the end of the connection.
  WireMessagePtr Read();
  void Close();

  // Answers a Manifest as the client does for the files in folder (a request for each file
  // that is missing there); then installs each FileTransfer into folder and reports its hash,
  // until ManifestVerified, which it returns (null on anything else).
  WireMessagePtr AnswerManifest(const bqprotomsg::Manifest& manifest, const std::string& folder);

 private:
  std::unique_ptr<TcpSocket> socket_;
  std::unique_ptr<SecureChannel> channel_;
};

// A service on free loopback ports over a temporary folder with client-files/, plugins/,
// downloads/ and uploads/ in it. Adjust config() before Start.
class TestService {
 public:
  TestService();
  ~TestService();

  ServerConfig& config() { return config_; }
  const TempDir& dir() const { return dir_; }
  bool Start();
  // Ends both listeners and every connection.
  void Stop();
  uint16_t launchPort() { return service_->launchPort(); }
  uint16_t sessionPort() { return service_->sessionPort(); }
  ServiceState& state() { return service_->state(); }
  ServerLog& log() { return log_; }

 private:
  TempDir dir_;
  ServerConfig config_;
  std::ostringstream out_;  // written under the log's lock; tests read through WaitForLine
  ServerLog log_{out_};
  std::unique_ptr<Service> service_;
};

// The messages of a login, as the client builds them.
WireMessage LauncherAuthFor(const std::string& user);
WireMessage MachineFactorsMessage();

#endif  // BQCLI_SERVER_TESTING_SCRIPTED_CLIENT_H_
