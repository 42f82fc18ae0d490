// Test support: a program run in a process group of its own, its output kept in a file; the
// whole group is killed on every exit path.
#ifndef BQCLI_TESTS_E2E_SUPPORT_CHILD_PROCESS_H_
#define BQCLI_TESTS_E2E_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

struct ChildOptions {
  std::string program;
  std::vector<std::string> args;
  std::string dir;               // the working directory
  std::vector<std::string> env;  // "NAME=value", over this process's environment
  std::string outputFile;        // standard output and standard error both go here
  bool stdinPipe = false;        // else standard input is /dev/null
  long fileSizeLimit = -1;       // RLIMIT_FSIZE in bytes (SIGXFSZ ignored: writes fail)
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts it as the leader of a new session and process group (one started earlier by this
  // object is killed first). False with a reason.
  bool Start(const ChildOptions& options, std::string* error);
  // Writes text to its standard input (stdinPipe only).
  bool Write(const std::string& text);
  // Waits up to timeout for the process to end; true with its status when it did.
  bool Wait(std::chrono::milliseconds timeout);
  // Kills the whole process group and reaps the leader; harmless when it already ended.
  void Kill();

  bool running() const { return pid_ > 0 && !ended_; }
  pid_t pid() const { return pid_; }
  // The exit code, or -1 when it was ended by a signal or has not ended.
  int exitStatus() const { return exitStatus_; }
  int termSignal() const { return termSignal_; }
  std::string Output() const;
  // Waits up to timeout for the output to hold text (it is written as the program goes).
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  ChildOptions options_;
  pid_t pid_ = -1;
  bool ended_ = false;   // it has exited (seen by Wait or Kill)
  bool reaped_ = false;  // its pid, and with it the group's id, is released
  int exitStatus_ = -1;
  int termSignal_ = 0;
  int stdinFd_ = -1;
};

// Waits up to timeout for predicate, checking it every 50 ms.
template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout);

// The whole text of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// The processes whose parent is this process and that have not ended (zombies are reaped
// first), as "pid name" texts. With this process a child subreaper, orphaned descendants of
// its children are counted too.
std::vector<std::string> LivingChildren();

template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    struct timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

#endif  // BQCLI_TESTS_E2E_SUPPORT_CHILD_PROCESS_H_
