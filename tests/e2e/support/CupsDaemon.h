// Test support: a CUPS scheduler of the test's own (cupsd from Debian's cups package) in a
// scratch folder, with its own configuration, socket and spool, and print queues whose device
// is a file, so that a test reads what a job printed.
#ifndef BQCLI_TESTS_E2E_SUPPORT_CUPS_DAEMON_H_
#define BQCLI_TESTS_E2E_SUPPORT_CUPS_DAEMON_H_

#include <string>

#include "net/testing/TempDir.h"
#include "tests/e2e/support/ChildProcess.h"

class CupsDaemon {
 public:
  CupsDaemon();
  ~CupsDaemon() { Stop(); }
  CupsDaemon(const CupsDaemon&) = delete;
  CupsDaemon& operator=(const CupsDaemon&) = delete;

  // Whether cupsd and lpadmin are installed.
  static bool Available();

  // Starts cupsd and waits until it answers on its socket. False with a reason.
  bool Start(std::string* error);
  void Stop() { process_.Kill(); }
  // Adds a queue that passes each job's bytes unchanged into Output(name); the default
  // destination when makeDefault. False with a reason.
  bool AddQueue(const std::string& name, bool makeDefault, std::string* error);
  bool RemoveQueue(const std::string& name, std::string* error);

  // CUPS_SERVER for a client of this scheduler.
  const std::string& socket() const { return socket_; }
  std::string Output(const std::string& queue) const { return dir_.Path("out/" + queue + ".pdf"); }
  // cupsd's own log, for a failure message.
  std::string Log() const;

 private:
  bool Admin(const std::vector<std::string>& args, std::string* error);

  TempDir dir_;
  std::string socket_;
  ChildProcess process_;
};

#endif  // BQCLI_TESTS_E2E_SUPPORT_CUPS_DAEMON_H_
