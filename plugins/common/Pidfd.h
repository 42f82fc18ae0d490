// Process file descriptors through the system calls themselves: the C library's own wrappers
// are missing from older releases, and Debian 12's header lacks C++ linkage for them.
#ifndef BQCLI_PLUGINS_COMMON_PIDFD_H_
#define BQCLI_PLUGINS_COMMON_PIDFD_H_

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace bqplugin {

// A close-on-exec descriptor for process pid, or -1 with errno.
inline int OpenPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u)); }

// Sends signal to the process behind pidfd, never to another that reused its id. -1 with
// errno (ESRCH: it has exited).
inline int SignalPidfd(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

}  // namespace bqplugin

#endif  // BQCLI_PLUGINS_COMMON_PIDFD_H_
