// The operator console: one command per line on standard input and on a Unix control socket,
// one answer line per command.
#ifndef BQCLI_SERVER_CONSOLE_H_
#define BQCLI_SERVER_CONSOLE_H_

#include <ostream>
#include <string>
#include <thread>

#include "server/ServiceState.h"

// Carries out one command line; returns its answer line (without a newline).
std::string ExecuteConsoleCommand(ServiceState& state, const std::string& line);

// Reads commands on a thread of its own from an input descriptor (standard input; -1 for none)
// and from the clients of a control socket (created with mode 0600; an old socket at that path
// is replaced). Stop or destruction ends the thread and removes the socket.
class ConsoleServer {
 public:
  ConsoleServer(ServiceState& state, std::ostream& out) : state_(state), out_(out) {}
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  // False with a reason in *error when the socket cannot be made.
  bool Start(int inputFd, const std::string& socketPath, std::string* error);
  void Stop();

 private:
  void Loop();

  ServiceState& state_;
  std::ostream& out_;  // answers to standard-input commands; used by the console thread only
  int inputFd_ = -1;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::string socketPath_;
  std::thread thread_;
};

#endif  // BQCLI_SERVER_CONSOLE_H_
