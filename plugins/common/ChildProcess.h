// A program a plug-in runs (a display viewer, a sound player), tracked through a pidfd so that
// ending it can never hit a later process that happens to reuse its process id.
#ifndef BQCLI_PLUGINS_COMMON_CHILD_PROCESS_H_
#define BQCLI_PLUGINS_COMMON_CHILD_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/UniqueFd.h"

namespace bqplugin {

// Used by one thread at a time. The client may reap our children itself (its SIGCHLD handler
// collects every exited child of its process group); a child collected that way counts as
// ended, and nothing here looks at its process id after the start.
class ChildProcess {
 public:
  ChildProcess() = default;
  // Ends a child still running, as End does.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs words[0] (found as FindOnPath finds it) with words as its arguments and the
  // process's environment. stdinFd becomes the child's standard input (-1: /dev/null); its
  // standard output and error are ours. passFd, when not -1, reaches the child under the same
  // number (its command line names it); no other descriptor of this process reaches the child.
  // True once the program runs; false with *error saying why (no such program, exec failure).
  bool Start(const std::vector<std::string>& words, int stdinFd, std::string* error,
             int passFd = -1);

  bool Started() const { return pidfd_.Valid(); }
  pid_t Pid() const { return pid_; }
  // Becomes readable when the child has exited (for poll); -1 when none was started.
  int PidFd() const { return pidfd_.Get(); }

  // True when the child has exited; *how then says how ("exit status 1", "killed by signal
  // 9", or "collected by another part of the process" when its status is gone).
  bool Exited(std::string* how) const;

  // Lets the child finish by itself for exitWaitMs, then asks it to end (SIGTERM), and after
  // termWaitMs more forces it (SIGKILL). Collects its exit status unless someone else did.
  // Afterwards no child is held.
  void End(int exitWaitMs, int termWaitMs);

 private:
  bool WaitForExit(int timeoutMs) const;
  void Signal(int signal) const;

  UniqueFd pidfd_;
  pid_t pid_ = -1;  // for log lines only; never signalled or waited on by number
};

}  // namespace bqplugin

#endif  // BQCLI_PLUGINS_COMMON_CHILD_PROCESS_H_
