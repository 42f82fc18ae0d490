// Our display plug-in: a transparent byte relay between the session and a local display agent
// over one connection per display index. BQ_DISPLAY_AGENT names the agent:
//   tcp:HOST:PORT  connect to an agent listening there (a loopback address);
//   exec:COMMAND   listen on a free loopback port and run COMMAND with {host} and {port}
//                  replaced by that address (a viewer, for example); the first connection
//                  from a process of our own user becomes the agent's;
//   unset          on a desktop, run our own viewer (bqviewer, beside the client) with one end
//                  of a socket pair; without a desktop, fail with a reason for the person.
#ifndef BQCLI_PLUGINS_DISPLAY_RELAY_DISPLAY_PLUGIN_H_
#define BQCLI_PLUGINS_DISPLAY_RELAY_DISPLAY_PLUGIN_H_

#include <atomic>
#include <mutex>
#include <string>

#include "bq/Plugin.h"
#include "common/ChildProcess.h"
#include "common/StopSignal.h"
#include "common/UniqueFd.h"
#include "display/AgentSetting.h"

namespace bqplugin {

class RelayDisplayPlugin final : public DisplayPlugin {
 public:
  RelayDisplayPlugin() = default;
  ~RelayDisplayPlugin() override;
  RelayDisplayPlugin(const RelayDisplayPlugin&) = delete;
  RelayDisplayPlugin& operator=(const RelayDisplayPlugin&) = delete;

  const char* GetName() override { return "bqdisplay"; }
  void Reserved1() override {}
  bool Start() override;
  void SetLogger(Logger* logger) override { logger_.store(logger); }
  void Stop() override;
  // Returns the count sent, or -1 with errno: ENOTCONN before a successful Start, ESHUTDOWN
  // after Stop, EINVAL for a null pointer or negative length, ETIMEDOUT when the agent took
  // nothing for the write time-out (the connection is then shut down both ways), else the
  // socket's error.
  int32_t Write(const char* data, int32_t length) override;
  // WriteDisplayPluginNow: Write without waiting. Returns the count sent, 0 when the socket
  // takes nothing now, or -1 with errno as Write (never ETIMEDOUT).
  int32_t WriteNow(const char* data, int32_t length);
  // Returns the count received; 0 at the agent's end of stream and after Stop; -1 with errno
  // as Write. context is not used.
  int32_t Read(char* buffer, int32_t capacity, void* context) override;
  void Reserved2() override {}
  void Reserved3() override {}
  void SetDisplayIndex(int32_t index) override { index_.store(index); }
  // DisplayPluginStartProblem: after a failed Start, why the remote browser cannot be shown and
  // what to set, for the person; null when there is nothing to tell them.
  const char* StartProblem() const;

 private:
  enum Phase { NEW, RUNNING, FAILED };

  bool StartAgent();
  // The write time-out: BQ_DISPLAY_WRITE_TIMEOUT_MS when it is a valid number, else 30 s.
  int WriteTimeoutMs();
  bool ConnectAgent(const AgentSetting& setting);
  bool LaunchAgent(const AgentSetting& setting);
  bool LaunchOurViewer();  // connectMutex_ held
  // The connection to the agent, waiting first for a launched agent to connect. -1 with errno.
  int Connection();
  int AcceptAgent();  // connectMutex_ held
  // One send that never waits, shared by Write and WriteNow: the count sent, 0 when the
  // connection takes nothing now, -1 with errno (logged) when it failed.
  int32_t SendNow(int connection, const char* data, int32_t length);
  // Logs how the connection ended ("what: error text."), once, unless the plug-in is stopping.
  void ReportEnd(const std::string& what, int error = 0);
  std::string Display() const;  // "display 1" for log lines

  std::atomic<int32_t> index_{0};
  std::atomic<Logger*> logger_{nullptr};  // kept for the client; opaque, never called
  std::atomic<int> phase_{NEW};
  std::atomic<bool> endReported_{false};
  int writeTimeoutMs_ = 0;  // set by Start before phase_ becomes RUNNING; read by Write
  std::string startProblem_;  // set by Start before it returns false; read once it has
  StopSignal stop_;
  UseGate gate_;  // Read, Write and Start are inside while they use the members below

  // Guards connection_, listener_ and child_ while the gate is open; once Stop has closed the
  // gate they are its alone. Read and Write take it only to fetch the connection, except while
  // a launched agent has yet to connect.
  std::mutex connectMutex_;
  UniqueFd connection_;  // the agent's connection, non-blocking
  // connection_'s descriptor once it is set, or -1: WriteNow reads it without the lock. Set
  // under the lock; reset by Stop only once no call is inside.
  std::atomic<int> connected_{-1};
  UniqueFd listener_;    // exec: the port the agent connects to, until it has connected
  ChildProcess child_;   // exec: the agent's process; unset: our viewer's
};

}  // namespace bqplugin

#endif  // BQCLI_PLUGINS_DISPLAY_RELAY_DISPLAY_PLUGIN_H_
