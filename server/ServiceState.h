// What the connections of the stand-in service share: the configuration, the log, the session
// ids issued, the count of upgrades ordered and the running sessions the console reaches.
#ifndef BQCLI_SERVER_SERVICE_STATE_H_
#define BQCLI_SERVER_SERVICE_STATE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/ServerConfig.h"
#include "server/ServerLog.h"

class RunningSession;

// Safe on every thread. The configuration and the log must outlive it.
class ServiceState {
 public:
  ServiceState(const ServerConfig& config, ServerLog& log) : config_(config), log_(log) {}
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  const ServerConfig& config() const { return config_; }
  ServerLog& log() { return log_; }

  int NextConnectionNumber();
  // The port SessionEstablished names: the configured one, or where the session server
  // listens when that is 0.
  int64_t AdvertisedSessionPort() const;
  void SetSessionListenPort(uint16_t port) { sessionListenPort_ = port; }
  // A fresh random session id for user, remembered until the service ends.
  std::string IssueSessionId(const std::string& user);
  // Whether id was issued; *user gets its user.
  bool KnownSessionId(const std::string& id, std::string* user);
  // True for the first upgradeTimes calls when an upgrade is configured.
  bool TakeUpgrade();

  void AddSession(int number, std::shared_ptr<RunningSession> session);
  void RemoveSession(int number);
  std::shared_ptr<RunningSession> FindSession(int number);
  std::vector<std::shared_ptr<RunningSession>> Sessions();

 private:
  const ServerConfig& config_;
  ServerLog& log_;
  std::atomic<uint16_t> sessionListenPort_{0};
  std::mutex mutex_;  // guards everything below; every connection's thread and the console
  int connections_ = 0;
  int upgradesGiven_ = 0;
  std::map<std::string, std::string> sessionIds_;  // id -> user
  std::map<int, std::shared_ptr<RunningSession>> sessions_;
};

// count random bytes from the TLS library's generator; bytes as lower-case hex.
std::string RandomBytes(size_t count);
std::string ToHex(const std::string& bytes);

#endif  // BQCLI_SERVER_SERVICE_STATE_H_
