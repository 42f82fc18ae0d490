/*
 * Runs one-line operator commands against the service's sessions, read from an input descriptor, a
 * local control socket or both. Start prepares the socket and a wake-up descriptor, then starts
 * one thread; Loop polls there, gathers bytes into lines per descriptor and passes each line to
 * ExecuteConsoleCommand. Answers go to the output stream for the input descriptor and back over
 * the connection for socket clients. Commands therefore run one at a time on that thread, and Stop
 * wakes and joins it before closing what it polls.
 */
#include "server/Console.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <sstream>
#include <vector>

#include "server/RunningSession.h"

namespace {

constexpr size_t MAX_LINE_BYTES = 4096;
constexpr int MAX_CLIENTS = 16;

constexpr char HELP[] =
    "ok commands: help | sessions | download N FILE | print N FILE | upload N [FILTER] | "
    "cancel N ID | display N INDEX | error N CODE [REASON] | advisory N CODE [REASON] | "
    "close N REASON [TEXT] | drop N";

// Takes the next word and accepts it only if it is a number to its last character: "12" gives 12,
// while "12x" or no word at all gives false. Use *value only after true.
bool ReadNumber(std::istringstream& in, long* value) {
  std::string word;
  if (!(in >> word)) return false;
  char* end = nullptr;
  *value = std::strtol(word.c_str(), &end, 10);
  return !word.empty() && *end == '\0';
}

// Skips leading blanks but keeps inner ones, so "download 3 my file.txt" yields "my file.txt".
// Gives an empty string when nothing is left.
std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in >> std::ws, rest);
  return rest;
}

}  // namespace

std::string ExecuteConsoleCommand(ServiceState& state, const std::string& line) {
  std::istringstream in(line);
  std::string command;
  if (!(in >> command) || command == "help") return HELP;
  if (command == "sessions") {
    std::string answer = "ok sessions:";
    for (const auto& session : state.Sessions()) answer += " [" + session->Describe() + "]";
    return answer;
  }
  static const char* const SESSION_COMMANDS[] = {"download", "print", "upload",   "cancel",
                                                 "display",  "error", "advisory", "close",
                                                 "drop"};
  // Checked before the session number is read, so a mistyped command is reported as unknown and
  // not as lacking a number.
  if (std::find(std::begin(SESSION_COMMANDS), std::end(SESSION_COMMANDS), command) ==
      std::end(SESSION_COMMANDS)) {
    return "error: unknown command " + command + " (try help)";
  }
  long number = 0;
  if (!ReadNumber(in, &number)) return "error: " + command + " needs a session number";
  // The shared pointer keeps the session object alive until the command returns, even if the
  // service drops it meanwhile.
  std::shared_ptr<RunningSession> session = state.FindSession(static_cast<int>(number));
  if (!session) return "error: no running session " + std::to_string(number);
  long value = 0;
  // Commands whose next argument is text, or that have none, come before the second ReadNumber,
  // which would consume the first word of a file name.
  if (command == "download") {
    const std::string file = Rest(in);
    return file.empty() ? "error: download needs a file name" : session->OfferDownload(file);
  }
  if (command == "print") {
    const std::string file = Rest(in);
    return file.empty() ? "error: print needs a file name" : session->SendPrintJob(file);
  }
  if (command == "upload") return session->RequestUpload(Rest(in));
  if (command == "drop") return session->Drop();
  if (!ReadNumber(in, &value)) return "error: " + command + " needs a number";
  if (command == "cancel") return session->Cancel(static_cast<uint32_t>(value));
  if (command == "display") return session->OpenDisplay(static_cast<int>(value));
  if (command == "error") return session->SendError(static_cast<int>(value), Rest(in));
  if (command == "advisory") return session->SendAdvisory(static_cast<int>(value), Rest(in));
  // Only close is left here. A name added to SESSION_COMMANDS without a branch of its own above
  // would end up closing the session.
  return session->Close(static_cast<int>(value), Rest(in));
}

ConsoleServer::~ConsoleServer() { Stop(); }

// A negative inputFd means no input and an empty socketPath no socket. On false, *error holds the
// reason and no thread was started.
bool ConsoleServer::Start(int inputFd, const std::string& socketPath, std::string* error) {
  inputFd_ = inputFd;
  if (!socketPath.empty()) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal is too long as well: strcpy below also needs room for the terminating zero.
    if (socketPath.size() >= sizeof address.sun_path) {
      *error = "control socket path too long: " + socketPath;
      return false;
    }
    std::strcpy(address.sun_path, socketPath.c_str());
    struct stat info {};
    // bind fails on a path that exists, so an old socket is removed first. lstat does not follow
    // links, so a symbolic link is refused like any other file that is not a socket.
    if (lstat(socketPath.c_str(), &info) == 0) {
      if (!S_ISSOCK(info.st_mode)) {
        *error = socketPath + " exists and is not a socket";
        return false;
      }
      unlink(socketPath.c_str());
    }
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Nobody can connect before listen, so the mode is set before anyone could.
    if (listenFd_ < 0 ||
        bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(socketPath.c_str(), 0600) != 0 || listen(listenFd_, 4) != 0) {
      *error = "control socket " + socketPath + ": " + std::strerror(errno);
      if (listenFd_ >= 0) close(listenFd_);
      listenFd_ = -1;
      return false;
    }
    socketPath_ = socketPath;
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  // Started last, because Loop reads the descriptors set above without a lock.
  thread_ = std::thread(&ConsoleServer::Loop, this);
  return true;
}

// Can be called again, as the destructor does: by then the thread is joined and the descriptors
// are -1. It must not run on the console thread, which cannot join itself.
void ConsoleServer::Stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    // Waits for a command in progress to finish; closing the descriptors earlier would pull them
    // from under the loop.
    thread_.join();
  }
  if (listenFd_ >= 0) {
    close(listenFd_);
    unlink(socketPath_.c_str());
  }
  if (wakeFd_ >= 0) close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

void ConsoleServer::Loop() {
  std::map<int, std::string> pending;  // descriptor -> the partial line read so far
  if (inputFd_ >= 0) pending[inputFd_];
  for (;;) {
    // Rebuilt on each pass, so pending may change while this copy is walked; a client accepted now
    // is polled from the next pass. The wake-up descriptor stays at index 0. After EINTR the
    // revents are still 0 and the pass does nothing.
    std::vector<pollfd> fds = {{wakeFd_, POLLIN, 0}};
    if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
    for (const auto& entry : pending) fds.push_back({entry.first, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const int fd = fds[i].fd;
      if (fd == listenFd_) {
        const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The input descriptor has an entry in pending too, so while it is open 15 clients fit,
        // not 16. One too many is accepted and closed, since left in the queue it would make every
        // poll return at once.
        if (client >= 0 && pending.size() < MAX_CLIENTS) {
          pending[client];
        } else if (client >= 0) {
          close(client);
        }
        continue;
      }
      char buffer[1024];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      std::string& partial = pending[fd];
      if (n > 0) partial.append(buffer, static_cast<size_t>(n));
      size_t newline;
      while ((newline = partial.find('\n')) != std::string::npos) {
        const std::string answer = ExecuteConsoleCommand(state_, partial.substr(0, newline)) + "\n";
        partial.erase(0, newline + 1);
        if (fd == inputFd_) {
          // Socket answers are sent without waiting, so a client that does not read cannot hold up
          // the loop, and MSG_NOSIGNAL turns a closed connection into an error instead of SIGPIPE.
          out_ << answer << std::flush;
        } else if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
          break;
        }
      }
      // Whole lines are already removed, so the limit applies to the unfinished rest: 4096 bytes
      // may stay, 4097 end the connection. At end of input an unfinished line is dropped without
      // being run. The input descriptor is no longer polled but stays open, as it is the caller's.
      if (n <= 0 || partial.size() > MAX_LINE_BYTES) {
        if (fd != inputFd_) close(fd);
        pending.erase(fd);
      }
    }
  }
  for (const auto& entry : pending) {
    if (entry.first != inputFd_) close(entry.first);
  }
}
