// Test support: the stand-in service bqserver as a process, with a configuration file of its
// own in a fresh folder, its console reached through the control socket.
#ifndef BQCLI_TESTS_E2E_SUPPORT_SERVICE_PROCESS_H_
#define BQCLI_TESTS_E2E_SUPPORT_SERVICE_PROCESS_H_

#include <Poco/JSON/Object.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/testing/TempDir.h"
#include "tests/e2e/support/ChildProcess.h"

// One message as the service recorded it in messages.jsonl.
struct RecordedMessage {
  std::string connection;  // "launch 1", "session 2", ...
  bool incoming = false;   // received from the client
  std::string text;        // the readable form: type name and fields
};

struct ServicePaths {
  std::string bqserver;   // the built program
  std::string pki;        // the test PKI folder
  std::string pluginDir;  // where the built plug-ins are
  std::string bqcli;      // the built client: the copy the client signature is checked against
};

class ServiceProcess {
 public:
  // The demo's users (plain, demo with code 246810, locked), both plug-ins, display 0 echoed,
  // display 1 generated, a 440 Hz tone, downloads and uploads folders, every message recorded.
  explicit ServiceProcess(const ServicePaths& paths);
  ~ServiceProcess() { Stop(); }

  // The configuration, to change before Start.
  Poco::JSON::Object::Ptr config() { return config_; }
  Poco::JSON::Object::Ptr Section(const std::string& name);
  // Adds a fault ({"conversation", "step", "action", ...}).
  void AddFault(const std::string& conversation, const std::string& step, const std::string& action,
                const std::string& numberKey = "", int number = 0);
  const TempDir& dir() const { return dir_; }

  // Starts it and waits until it listens. False with its output.
  bool Start(std::string* error);
  void Stop() { process_.Kill(); }
  ChildProcess& process() { return process_; }

  // One console command; its one-line answer ("ok ..." or "error: ...").
  std::string Console(const std::string& command);
  // Waits up to timeout for the nth session (from 1) to run; the console's number of it, or 0.
  int WaitForSession(int nth, std::chrono::milliseconds timeout);
  std::vector<RecordedMessage> Messages() const;
  // Whether some recorded message of that direction starts with prefix; with connection
  // set, only those of connections whose name starts with it.
  bool Saw(bool incoming, const std::string& prefix, const std::string& connection = "") const;

 private:
  ServicePaths paths_;
  TempDir dir_;
  Poco::JSON::Object::Ptr config_;
  ChildProcess process_;
};

#endif  // BQCLI_TESTS_E2E_SUPPORT_SERVICE_PROCESS_H_
