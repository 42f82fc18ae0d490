#include "common/QuietWrite.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace bqplugin {

ssize_t WriteWithoutSigpipe(int fd, const void* data, size_t length) {
  // The kernel sends SIGPIPE to the writing thread. Blocked here, it stays pending, and is
  // taken back before the mask is restored, unless one was pending already (not ours).
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);

  ssize_t written;
  do {
    written = write(fd, data, length);
  } while (written < 0 && errno == EINTR);
  const int error = errno;

  if (written < 0 && error == EPIPE && !pendingBefore) {
    const timespec noWait = {0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return written;
}

}  // namespace bqplugin
