/*
 * Turns four environment variables into keepalive and user-timeout figures and applies them to a
 * TCP socket through five setsockopt calls. The settings start from the struct's own defaults, so
 * a variable that is missing or unusable changes nothing. Each refused option adds to the returned
 * text, and the options after it are still tried.
 */
#include "net/DeadPeer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// A positive whole number from the environment variable name, or fallback.
int PositiveFromEnvironment(const char* name, int fallback) {
  const char* text = getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long value = strtol(text, &end, 10);
  // Overflow shows only in errno, hence the reset above; leftover text such as the s in 7s shows
  // at end. The ceiling of 2147483 keeps the later conversion to milliseconds within an int:
  // 2147483 x 1000 = 2147483000.
  if (errno != 0 || *end != '\0' || value <= 0 || value > INT_MAX / 1000) return fallback;
  return static_cast<int>(value);
}

// Empty when the option was set, else its name and the error.
std::string Set(int descriptor, int level, int option, const char* name, int value) {
  if (setsockopt(descriptor, level, option, &value, sizeof value) == 0) return std::string();
  return std::string(name) + ": " + strerror(errno);
}

}  // namespace

DeadPeerSettings DeadPeerSettingsFromEnvironment() {
  DeadPeerSettings settings;
  settings.idleSeconds = PositiveFromEnvironment("BQ_KEEPALIVE_IDLE", settings.idleSeconds);
  settings.intervalSeconds =
      PositiveFromEnvironment("BQ_KEEPALIVE_INTERVAL", settings.intervalSeconds);
  settings.probeCount = PositiveFromEnvironment("BQ_KEEPALIVE_COUNT", settings.probeCount);
  settings.userTimeoutSeconds =
      PositiveFromEnvironment("BQ_TCP_USER_TIMEOUT", settings.userTimeoutSeconds);
  return settings;
}

std::string WatchForDeadPeer(int descriptor, const DeadPeerSettings& settings) {
  std::string failed;
  // The list is built in full, left to right, before the loop runs, so the errors are joined in
  // this order.
  for (const std::string& one :
       {Set(descriptor, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", 1),
        Set(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE", settings.idleSeconds),
        Set(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL", settings.intervalSeconds),
        Set(descriptor, IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT", settings.probeCount),
        Set(descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT, "TCP_USER_TIMEOUT",
            settings.userTimeoutSeconds * 1000)}) {
    if (one.empty()) continue;
    if (!failed.empty()) failed += ", ";
    failed += one;
  }
  return failed;
}
