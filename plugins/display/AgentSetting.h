// The display plug-in's setting, BQ_DISPLAY_AGENT: where the local display agent is.
#ifndef BQCLI_PLUGINS_DISPLAY_AGENT_SETTING_H_
#define BQCLI_PLUGINS_DISPLAY_AGENT_SETTING_H_

#include <cstdint>
#include <string>

namespace bqplugin {

struct AgentSetting {
  enum class Kind { TCP, EXEC };
  Kind kind = Kind::TCP;
  std::string host;     // TCP: the agent listens on host:port
  uint16_t port = 0;    // TCP
  std::string command;  // EXEC: the agent's command line, with {host} and {port} still in it
};

// Parses "tcp:HOST:PORT" (HOST may be a bracketed IPv6 address) or "exec:COMMAND". False with
// *error saying what is wrong.
bool ParseAgentSetting(const std::string& value, AgentSetting* setting, std::string* error);

}  // namespace bqplugin

#endif  // BQCLI_PLUGINS_DISPLAY_AGENT_SETTING_H_
