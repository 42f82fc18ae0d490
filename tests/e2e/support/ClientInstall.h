// Test support: a fresh installation folder with a copy of the built bqcli, the test PKI's
// client certificates and the scripted GUI module, and the client run there as a process.
#ifndef BQCLI_TESTS_E2E_SUPPORT_CLIENT_INSTALL_H_
#define BQCLI_TESTS_E2E_SUPPORT_CLIENT_INSTALL_H_

#include <chrono>
#include <string>
#include <vector>

#include "net/testing/TempDir.h"
#include "tests/e2e/support/ChildProcess.h"

struct ClientPaths {
  std::string bqcli;           // the built client
  std::string scriptedModule;  // screens_scripted.so
  std::string pki;             // the test PKI folder
};

class ClientInstall {
 public:
  explicit ClientInstall(const ClientPaths& paths);
  ~ClientInstall() { process_.Kill(); }

  // Starts bqcli with script as the GUI module's script and env added to the environment
  // (no update check at start unless env says otherwise).
  bool Start(const std::string& script, const std::vector<std::string>& env, std::string* error,
             long fileSizeLimit = -1);
  // Waits up to timeout for the client to end; true when it did.
  bool Wait(std::chrono::milliseconds timeout) { return process_.Wait(timeout); }
  ChildProcess& process() { return process_; }
  // The command line of the next Start (none: the login).
  void set_args(const std::vector<std::string>& args) { args_ = args; }

  const TempDir& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  std::string Record() const { return ReadWholeFile(dir_.Path("record")); }
  std::string SessionLog() const { return ReadWholeFile(dir_.Path("session.log")); }
  std::string Output() const { return process_.Output(); }
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const;
  // Files in the installation folder (recursively) whose name holds "_tmp".
  std::vector<std::string> TemporaryFiles() const;

 private:
  ClientPaths paths_;
  TempDir dir_;
  TempDir modules_;
  ChildProcess process_;
  std::vector<std::string> args_;
};

#endif  // BQCLI_TESTS_E2E_SUPPORT_CLIENT_INSTALL_H_
