/*
 * Relays the display stream between the plug-in's caller and one agent process over a single
 * connection. Start connects to a listening agent, launches our viewer on a socket pair, or
 * launches a command and leaves a listener, on which the first Read or Write then accepts the
 * agent. Calls enter through gate_ and wait with stop_ in view, so Stop can wake them, wait until
 * they have left and only then close the descriptors. connectMutex_ guards connection_ and
 * listener_; connected_ repeats the descriptor for WriteNow, which must not block on that lock.
 */
#include "display/RelayDisplayPlugin.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <new>
#include <vector>

#include "common/Command.h"
#include "common/PluginLog.h"
#include "common/WriteEntry.h"
#include "display/LoopbackSocket.h"
#include "display/OurViewer.h"

namespace bqplugin {

static const char* const LOG_PREFIX = "bqdisplay";
static const char* const LOOPBACK_HOST = "127.0.0.1";
// Connecting to a listening agent on this machine is immediate; this only bounds a stuck one.
static constexpr int AGENT_CONNECT_TIMEOUT_MS = 10000;
// A viewer we launched may take a while to come up before it connects.
static constexpr int LAUNCHED_AGENT_CONNECT_TIMEOUT_MS = 60000;
// After Stop closed its connection, a launched agent gets this long to exit on its own before
// SIGTERM, and this long after SIGTERM before SIGKILL.
static constexpr int AGENT_EXIT_WAIT_MS = 200;
static constexpr int AGENT_TERM_WAIT_MS = 1000;
// An agent that takes none of the display data for this long is taken for gone: a Write
// blocked on it would hold up the client's display relay, and with it the whole session,
// without end. BQ_DISPLAY_WRITE_TIMEOUT_MS overrides it (tests).
static constexpr int AGENT_WRITE_TIMEOUT_MS = 30000;
static const char* const WRITE_TIMEOUT_VARIABLE = "BQ_DISPLAY_WRITE_TIMEOUT_MS";

// Uses Display(), so it works only inside member functions.
#define DISPLAY_LOG(expr) PLUGIN_LOG(LOG_PREFIX, Display() << ": " << expr)

RelayDisplayPlugin::~RelayDisplayPlugin() { Stop(); }

std::string RelayDisplayPlugin::Display() const {
  return "display " + std::to_string(index_.load());
}

// Works once per object. The exchange moves NEW to FAILED before anything is tried, so a second or
// concurrent Start is refused, and each early return below already leaves the right phase behind.
bool RelayDisplayPlugin::Start() {
  int expected = NEW;
  if (!phase_.compare_exchange_strong(expected, FAILED)) {
    DISPLAY_LOG("Start refused: the plug-in was started before.");
    return false;
  }
  // Held until Start returns, so a concurrent Stop waits for it and then cleans up whatever it had
  // opened or launched.
  GateUse use(gate_);
  if (!use.Entered()) {
    DISPLAY_LOG("Start refused: the plug-in was stopped.");
    return false;
  }
  bool started = false;
  // Exceptions end here and turn into a plain false, so they do not reach the caller of the
  // plug-in.
  try {
    started = StartAgent();
  } catch (const std::exception& e) {
    DISPLAY_LOG("cannot start: " << e.what());
  } catch (...) {
    DISPLAY_LOG("cannot start.");
  }
  // Set last: Read, Write and WriteNow check for RUNNING, so they see writeTimeoutMs_ and the
  // connection or listener already in place.
  if (started) phase_.store(RUNNING);
  return started;
}

// An agent named in BQ_DISPLAY_AGENT takes precedence; our viewer is the choice only when the
// variable is unset or empty and a desktop is reachable. startProblem_ is filled in only for
// failures the user can act on without the log.
bool RelayDisplayPlugin::StartAgent() {
  if (!stop_.Valid()) {
    DISPLAY_LOG("cannot start: no event descriptor: " << ErrnoText(errno));
    return false;
  }
  const char* value = getenv("BQ_DISPLAY_AGENT");
  writeTimeoutMs_ = WriteTimeoutMs();
  if (value == nullptr || *value == '\0') {
    if (DesktopReachable()) {
      std::lock_guard<std::mutex> lock(connectMutex_);
      return LaunchOurViewer();
    }
    DISPLAY_LOG(
        "no display agent: BQ_DISPLAY_AGENT is not set and no desktop is reachable (neither "
        "DISPLAY nor WAYLAND_DISPLAY is set). Set it to tcp:HOST:PORT for an "
        "agent listening on this machine, or to exec:COMMAND for a viewer to start "
        "with {host} and {port} replaced by the address it should connect to.");
    startProblem_ =
        "No desktop is reachable to show it in: neither DISPLAY nor WAYLAND_DISPLAY is set. "
        "Run bqcli on a desktop, or set BQ_DISPLAY_AGENT to tcp:HOST:PORT (a viewer listening "
        "on this machine) or to exec:COMMAND (a viewer to start, with {host} and {port} in "
        "its command line).";
    return false;
  }
  AgentSetting setting;
  std::string error;
  if (!ParseAgentSetting(value, &setting, &error)) {
    DISPLAY_LOG("BQ_DISPLAY_AGENT cannot be used: " << error << ".");
    return false;
  }
  std::lock_guard<std::mutex> lock(connectMutex_);
  return setting.kind == AgentSetting::Kind::TCP ? ConnectAgent(setting) : LaunchAgent(setting);
}

// A bad value is logged and replaced by the default instead of failing the start.
int RelayDisplayPlugin::WriteTimeoutMs() {
  const char* value = getenv(WRITE_TIMEOUT_VARIABLE);
  if (value == nullptr || *value == '\0') return AGENT_WRITE_TIMEOUT_MS;
  char* end = nullptr;
  // strtol reports overflow only through errno and does not clear it on success, so an old value
  // would make a good number look bad.
  errno = 0;
  const long timeout = strtol(value, &end, 10);
  // *end catches trailing text: "250ms" stops at "m" and is refused, and "abc" stops at its first
  // letter. INT_MAX is the limit because the result is returned as an int.
  if (errno != 0 || *end != '\0' || timeout < 1 || timeout > INT_MAX) {
    DISPLAY_LOG(WRITE_TIMEOUT_VARIABLE << " is not a number of milliseconds from 1 to " << INT_MAX
                                       << "; using " << AGENT_WRITE_TIMEOUT_MS << ".");
    return AGENT_WRITE_TIMEOUT_MS;
  }
  return static_cast<int>(timeout);
}

bool RelayDisplayPlugin::ConnectAgent(const AgentSetting& setting) {
  std::string error;
  connection_ =
      ConnectLoopback(setting.host, setting.port, stop_, AGENT_CONNECT_TIMEOUT_MS, &error);
  connected_.store(connection_.Get());
  if (!connection_.Valid()) {
    DISPLAY_LOG("cannot connect to the display agent at " << setting.host << " port "
                                                          << setting.port << ": " << error << ".");
    return false;
  }
  DISPLAY_LOG("connected to the display agent at " << setting.host << " port " << setting.port
                                                   << ".");
  return true;
}

bool RelayDisplayPlugin::LaunchAgent(const AgentSetting& setting) {
  std::string error;
  uint16_t port = 0;
  // Listening comes before the launch: the command needs the port number, and the agent may
  // connect as soon as it runs, long before anyone calls accept.
  UniqueFd listener = ListenLoopback(&port, &error);
  if (!listener.Valid()) {
    DISPLAY_LOG(error << ".");
    return false;
  }
  // Only our own values go into the command, so it splits exactly as the user wrote it.
  const std::string command =
      ReplacePlaceholders(setting.command, LOOPBACK_HOST, std::to_string(port));
  std::vector<std::string> words;
  if (!SplitCommand(command, &words, &error)) {
    DISPLAY_LOG("BQ_DISPLAY_AGENT cannot be used: " << error << ".");
    return false;
  }
  // The command line may carry a password for the viewer: log the program only.
  if (!child_.Start(words, /*stdinFd=*/-1, &error)) {
    DISPLAY_LOG("cannot start the display agent: " << error << ".");
    return false;
  }
  // Kept only once the child runs; on the failures above the local listener closes its port. From
  // here Connection() knows that an agent is still expected.
  listener_ = std::move(listener);
  DISPLAY_LOG("started the display agent " << words[0] << " (process " << child_.Pid()
                                           << "); waiting for it to connect to " << LOOPBACK_HOST
                                           << " port " << port << ".");
  return true;
}

// Called with connectMutex_ held. Unlike LaunchAgent it has a connection at once, so Read and
// Write need not wait for an accept.
bool RelayDisplayPlugin::LaunchOurViewer() {
  std::string path;
  std::string error;
  if (!FindOurViewer(&path, &error)) {
    DISPLAY_LOG("cannot start our viewer: " << error << ".");
    startProblem_ = "The viewer that shows it is missing: " + error +
                    ". Reinstall bqcli, or set BQ_DISPLAY_AGENT to name another viewer.";
    return false;
  }
  UniqueFd ours;
  UniqueFd theirs;
  if (!MakeAgentSocketPair(&ours, &theirs, &error)) {
    DISPLAY_LOG(error << ".");
    return false;
  }
  const std::vector<std::string> words = {path, "--fd", std::to_string(theirs.Get()),
                                          "--display-index", std::to_string(index_.load())};
  // Both ends are close-on-exec, so the viewer's end is handed to Start explicitly, under the same
  // number as in the --fd argument.
  if (!child_.Start(words, /*stdinFd=*/-1, &error, theirs.Get())) {
    DISPLAY_LOG("cannot start our viewer: " << error << ".");
    return false;
  }
  // Only the viewer holds the other end now: its going away is the stream's end.
  theirs.Reset();
  connection_ = std::move(ours);
  connected_.store(connection_.Get());
  DISPLAY_LOG("started our viewer " << path << " (process " << child_.Pid()
                                    << ") on a socket pair.");
  return true;
}

// Null after a successful start, and also for failures that left no text. The pointer refers to
// this object's own string, so it must not be used once the plug-in is destroyed.
const char* RelayDisplayPlugin::StartProblem() const {
  return phase_.load() == FAILED && !startProblem_.empty() ? startProblem_.c_str() : nullptr;
}

// Returns the agent's descriptor, or -1 with errno set. The lock is held through the wait in
// AcceptAgent, so when Read and Write arrive together one accepts and the other then finds
// connection_ valid.
int RelayDisplayPlugin::Connection() {
  std::lock_guard<std::mutex> lock(connectMutex_);
  if (connection_.Valid()) return connection_.Get();
  if (!listener_.Valid()) {
    errno = ENOTCONN;
    return -1;
  }
  return AcceptAgent();
}

int RelayDisplayPlugin::AcceptAgent() {
  using Clock = std::chrono::steady_clock;
  // One deadline for the whole loop, so refused connections do not extend the agent's time.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(LAUNCHED_AGENT_CONNECT_TIMEOUT_MS);
  for (;;) {
    // Clamped at 0, because a negative timeout, as Read uses, waits without limit. If the deadline
    // passed 5 ms ago, left is -5 and 0 is passed.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Also watches the child process, so an agent that dies early is noticed at once and not after
    // the full minute.
    const Readiness ready = WaitReady(listener_.Get(), POLLIN, stop_,
                                      left > 0 ? static_cast<int>(left) : 0, child_.PidFd());
    if (ready == Readiness::STOPPED) {
      errno = ESHUTDOWN;
      return -1;
    }
    if (ready == Readiness::FAILED) {
      // Logging may change errno, so it is saved first and restored for the caller.
      const int error = errno;
      DISPLAY_LOG("waiting for the display agent failed: " << ErrnoText(error) << ".");
      errno = error;
      return -1;
    }
    if (ready == Readiness::TIMEOUT) {
      DISPLAY_LOG("the display agent did not connect within "
                  << LAUNCHED_AGENT_CONNECT_TIMEOUT_MS / 1000 << " seconds.");
      // With the listener gone, later calls fail at once with ENOTCONN and do not wait another
      // minute.
      listener_.Reset();
      errno = ETIMEDOUT;
      return -1;
    }
    if (ready == Readiness::WATCHED) {
      std::string how;
      child_.Exited(&how);
      DISPLAY_LOG("the display agent exited before it connected (" << how << ").");
      listener_.Reset();
      errno = ECONNREFUSED;
      return -1;
    }
    UniqueFd accepted(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!accepted.Valid()) {
      // The connection may have vanished between the wait and the accept; these errors concern
      // that attempt only, so the wait goes on.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      const int error = errno;
      DISPLAY_LOG("accepting the display agent's connection failed: " << ErrnoText(error) << ".");
      errno = error;
      return -1;
    }
    // Any local user can reach a loopback port; the display stream is only for our own.
    uid_t owner = 0;
    // Continuing destroys accepted, which closes the refused connection, while the listener stays
    // open for the real agent.
    if (!LoopbackPeerUid(accepted.Get(), &owner)) {
      DISPLAY_LOG("refused a connection to the display agent's port: its owner is unknown.");
      continue;
    }
    if (owner != geteuid()) {
      DISPLAY_LOG("refused a connection to the display agent's port from user id " << owner << ".");
      continue;
    }
    SetNoDelay(accepted.Get());
    // One agent is enough, so the port closes as soon as it has connected.
    listener_.Reset();
    connection_ = std::move(accepted);
    connected_.store(connection_.Get());
    DISPLAY_LOG("the display agent connected.");
    return connection_.Get();
  }
}

// Logs the end of the stream once, whichever of reading and writing notices it first. Once the
// gate is closed the end is Stop's own doing and is not reported.
void RelayDisplayPlugin::ReportEnd(const std::string& what, int error) {
  if (gate_.Closed() || endReported_.exchange(true)) return;
  DISPLAY_LOG(what << (error != 0 ? ": " + ErrnoText(error) : std::string()) << ".");
}

// Blocks until the agent takes at least one byte, and returns how many it took. That can be fewer
// than length: if 40000 of 100000 bytes fit, it returns 40000 and the caller has to send the rest.
int32_t RelayDisplayPlugin::Write(const char* data, int32_t length) {
  WriteEntry entry(gate_, data, length, phase_, RUNNING);
  if (!entry.Proceed()) return entry.Result();
  const int connection = Connection();
  if (connection < 0) return -1;
  for (;;) {
    const int32_t sent = SendNow(connection, data, length);
    if (sent != 0) return sent;
    const Readiness ready = WaitReady(connection, POLLOUT, stop_, writeTimeoutMs_);
    if (ready == Readiness::STOPPED) {
      errno = ESHUTDOWN;
      return -1;
    }
    if (ready == Readiness::TIMEOUT) {
      // Gone for both directions, so that the client's reading side ends too, as it would
      // had the agent closed the connection.
      ReportEnd("the display agent took no data for " + std::to_string(writeTimeoutMs_) +
                " ms; closing its connection");
      // Shut down but not closed: a Read in another thread may be waiting on this descriptor, and
      // closing it would let its number be reused under that thread. Stop closes it later.
      shutdown(connection, SHUT_RDWR);
      errno = ETIMEDOUT;
      return -1;
    }
    if (ready == Readiness::FAILED) return -1;
  }
}

// The variant that does not wait for the agent: 0 means that nothing could be taken now, -1 is an
// error with errno set.
int32_t RelayDisplayPlugin::WriteNow(const char* data, int32_t length) {
  WriteEntry entry(gate_, data, length, phase_, RUNNING);
  if (!entry.Proceed()) return entry.Result();
  // A launched agent that has yet to connect takes nothing now; waiting for it is Write's.
  // Read and Write hold the lock while they wait for that agent: it is only tried here.
  int connection = connected_.load();
  // Having the lock means nobody is accepting at this moment. connection_ is looked at again
  // because the agent may have been accepted after connected_ was read; with neither connection
  // nor listener, no agent can come any more.
  if (connection < 0) {
    std::unique_lock<std::mutex> lock(connectMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return 0;
    if (connection_.Valid()) {
      connection = connection_.Get();
    } else if (!listener_.Valid()) {
      errno = ENOTCONN;
      return -1;
    }
  }
  if (connection < 0) return 0;
  return SendNow(connection, data, length);
}

// One non-blocking send, shared by Write and WriteNow. Returns the bytes taken, 0 when the
// socket's buffer is full, or -1 with errno set. MSG_NOSIGNAL turns a closed far end into EPIPE
// instead of a SIGPIPE that could end the process.
int32_t RelayDisplayPlugin::SendNow(int connection, const char* data, int32_t length) {
  for (;;) {
    const ssize_t sent =
        send(connection, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) return static_cast<int32_t>(sent);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    // A send that returns 0 sets no errno, so EIO stands in for it.
    const int error = sent == 0 ? EIO : errno;
    ReportEnd("writing to the display agent failed", error);
    errno = error;
    return -1;
  }
}

// Waits without a time limit, as a display may have nothing to say for long. Returns 0 for the end
// of the stream, whether the agent closed it or Stop was called, and -1 only for errors.
int32_t RelayDisplayPlugin::Read(char* buffer, int32_t capacity, void* /*context*/) {
  if (buffer == nullptr || capacity <= 0) {
    errno = EINVAL;
    return -1;
  }
  GateUse use(gate_);
  if (!use.Entered()) return 0;
  if (phase_.load() != RUNNING) {
    errno = ENOTCONN;
    return -1;
  }
  const int connection = Connection();
  // ESHUTDOWN comes from AcceptAgent when Stop interrupts the wait, so it becomes an ordinary end
  // of stream.
  if (connection < 0) return errno == ESHUTDOWN ? 0 : -1;
  for (;;) {
    // Tries to receive before waiting, so data already there costs no extra poll.
    const ssize_t received = recv(connection, buffer, static_cast<size_t>(capacity), MSG_DONTWAIT);
    if (received > 0) return static_cast<int32_t>(received);
    if (received == 0) {
      ReportEnd("the display agent closed the connection");
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      const int error = errno;
      ReportEnd("reading from the display agent failed", error);
      errno = error;
      return -1;
    }
    const Readiness ready = WaitReady(connection, POLLIN, stop_, /*timeoutMs=*/-1);
    if (ready == Readiness::STOPPED) return 0;
    if (ready == Readiness::FAILED) return -1;
  }
}

// The order matters. Raising stop_ first wakes the calls that CloseAndWait then waits for; the
// other way round, a Read on a silent agent would hold it up without end. Taking connectMutex_
// before the gate has emptied could likewise block behind AcceptAgent.
void RelayDisplayPlugin::Stop() {
  stop_.Raise();
  // Wakes the calls blocked inside and waits for them to leave; only the first Stop goes on.
  if (!gate_.CloseAndWait()) return;
  std::lock_guard<std::mutex> lock(connectMutex_);
  const bool wasRunning = phase_.load() == RUNNING;
  // shutdown ends the stream for the agent even if some other process still holds a copy of the
  // descriptor.
  if (connection_.Valid()) shutdown(connection_.Get(), SHUT_RDWR);
  connected_.store(-1);
  connection_.Reset();
  listener_.Reset();
  // Comes after the connection is closed, so an agent that leaves at the end of its stream can do
  // so within the first wait and needs no signal.
  if (child_.Started()) {
    child_.End(AGENT_EXIT_WAIT_MS, AGENT_TERM_WAIT_MS);
    DISPLAY_LOG("ended the display agent.");
  }
  if (wasRunning) DISPLAY_LOG("stopped.");
}

}  // namespace bqplugin

// Gives null instead of an exception when memory runs out, since the caller is on the far side of
// a C interface.
extern "C" DisplayPlugin* CreateDisplayPlugin() {
  return new (std::nothrow) bqplugin::RelayDisplayPlugin();
}

extern "C" void DestroyDisplayPlugin(DisplayPlugin* plugin) { delete plugin; }

// The text belongs to the plug-in, so the caller must copy it before DestroyDisplayPlugin if it is
// needed longer.
extern "C" const char* DisplayPluginStartProblem(DisplayPlugin* plugin) {
  if (plugin == nullptr) return nullptr;
  return static_cast<bqplugin::RelayDisplayPlugin*>(plugin)->StartProblem();
}

// Null is refused with EINVAL here; data and length are checked on entry to WriteNow.
extern "C" int32_t WriteDisplayPluginNow(DisplayPlugin* plugin, const char* data, int32_t length) {
  if (plugin == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The client passes only objects from CreateDisplayPlugin above.
  return static_cast<bqplugin::RelayDisplayPlugin*>(plugin)->WriteNow(data, length);
}
