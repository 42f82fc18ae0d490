/*
 * Splits an agent setting into either a command or a host and port, chosen by its prefix. The
 * setting is complete only when the parser returns true: a blank command is refused after kind and
 * command have been assigned.
 */
#include "display/AgentSetting.h"

#include <cctype>

namespace bqplugin {

static bool ParsePort(const std::string& text, uint16_t* port) {
  // Five digits reach at most 99999, so the sum cannot overflow. Leading zeros count: "00080" is
  // port 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool ParseAgentSetting(const std::string& value, AgentSetting* setting, std::string* error) {
  static const std::string TCP = "tcp:";
  static const std::string EXEC = "exec:";
  if (value.compare(0, EXEC.size(), EXEC) == 0) {
    setting->kind = AgentSetting::Kind::EXEC;
    setting->command = value.substr(EXEC.size());
    if (setting->command.find_first_not_of(" \t") == std::string::npos) {
      *error = "exec: names no command";
      return false;
    }
    return true;
  }
  if (value.compare(0, TCP.size(), TCP) != 0) {
    *error = "it must be tcp:HOST:PORT or exec:COMMAND";
    return false;
  }
  const std::string address = value.substr(TCP.size());
  // The last colon separates the port, so an IPv6 host keeps its own: "[::1]:5900" gives "[::1]"
  // and "5900", and the brackets are then removed.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    *error = "tcp: needs HOST:PORT";
    return false;
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Reached with "[]:5900", whose host is empty once the brackets are gone.
  if (host.empty()) {
    *error = "tcp: needs HOST:PORT";
    return false;
  }
  if (!ParsePort(address.substr(colon + 1), &setting->port)) {
    *error = "the port must be a number from 1 to 65535";
    return false;
  }
  setting->kind = AgentSetting::Kind::TCP;
  setting->host = host;
  return true;
}

}  // namespace bqplugin
