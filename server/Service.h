// The stand-in service as one object: the launch and session listeners over the shared state.
#ifndef BQCLI_SERVER_SERVICE_H_
#define BQCLI_SERVER_SERVICE_H_

#include <cstdint>
#include <string>

#include "server/ServerConfig.h"
#include "server/ServerLog.h"
#include "server/ServiceState.h"
#include "server/TlsServer.h"

// Start and Stop on one thread. The configuration and the log must outlive the service.
class Service {
 public:
  // pkiFolder holds server.crt, server.key and client-cas.crt.
  Service(const ServerConfig& config, const std::string& pkiFolder, ServerLog& log);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // False with a reason in *error when a listener cannot start.
  bool Start(std::string* error);
  // Ends both listeners and every connection, and waits for their threads.
  void Stop();

  uint16_t launchPort() const { return launch_.Port(); }
  uint16_t sessionPort() const { return session_.Port(); }
  ServiceState& state() { return state_; }

 private:
  TlsServerConfig Listener(uint16_t port) const;

  const ServerConfig& config_;
  const std::string pkiFolder_;
  ServiceState state_;
  TlsServer launch_;
  TlsServer session_;
};

#endif  // BQCLI_SERVER_SERVICE_H_
