#include "common/ChildProcess.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/Command.h"
#include "common/Pidfd.h"
#include "common/PluginLog.h"

namespace bqplugin {

// How long a child that got SIGKILL may take to disappear before End gives up on it.
static constexpr int KILL_WAIT_MS = 2000;

ChildProcess::~ChildProcess() { End(/*exitWaitMs=*/0, /*termWaitMs=*/500); }

// The child's side, between fork and exec: only async-signal-safe calls from here on, since
// other threads of the client may have held locks when it forked.
// Without close_range (kernels before 5.11, or a seccomp filter refusing it), the child closes
// its descriptors one by one up to this many; past it the slow loop is not worth it.
static constexpr rlim_t MAX_DESCRIPTORS_TO_CLOSE = 1 << 20;

// The highest descriptor count the child may have to close: the soft RLIMIT_NOFILE, read here
// in the parent, since getrlimit is not on the list of calls safe after fork.
static int DescriptorLimit() {
  rlimit limit = {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > MAX_DESCRIPTORS_TO_CLOSE) {
    return static_cast<int>(MAX_DESCRIPTORS_TO_CLOSE);
  }
  return static_cast<int>(limit.rlim_cur);
}

[[noreturn]] static void RunChild(const char* path, char* const* args, int stdinFd, int passFd,
                                  int descriptorLimit, const int gate[2], const int status[2]) {
  // Wait until the parent holds our pidfd; it closes the gate without a byte to abort.
  close(gate[1]);
  char go = 0;
  ssize_t received;
  do {
    received = read(gate[0], &go, 1);
  } while (received < 0 && errno == EINTR);
  if (received != 1) _exit(127);

  // Undo what the client set up for itself: an ignored SIGPIPE and a blocked signal mask
  // would survive exec and confuse the program.
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  int error = 0;
  if (stdinFd != STDIN_FILENO && dup2(stdinFd, STDIN_FILENO) < 0) error = errno;
  if (error == 0) {
    // Descriptors the client opened without close-on-exec (its server connection among them)
    // must not reach the program; marking them keeps the status pipe open until exec.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      // The status pipe is close-on-exec already, so it stays open until exec all the same.
      for (int fd = 3; fd < descriptorLimit; ++fd) {
        if (fd != status[1] && fd != passFd) close(fd);
      }
    }
    if (passFd >= 0 && fcntl(passFd, F_SETFD, 0) != 0) error = errno;
  }
  if (error == 0) {
    execv(path, args);
    error = errno;
  }
  ssize_t ignored = write(status[1], &error, sizeof error);
  (void)ignored;
  _exit(127);
}

// Collects the child's exit status if it is there and still ours.
static void Reap(int pidfd) {
  siginfo_t info = {};
  while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                WEXITED | WNOHANG) < 0 &&
         errno == EINTR) {
  }
}

bool ChildProcess::Start(const std::vector<std::string>& words, int stdinFd, std::string* error,
                         int passFd) {
  if (pidfd_.Valid()) {
    *error = "a program is running already";
    return false;
  }
  if (words.empty() || words[0].empty()) {
    *error = "the command is empty";
    return false;
  }
  const std::string path = FindOnPath(words[0]);
  if (path.empty()) {
    *error = "\"" + words[0] + "\" was not found on the PATH";
    return false;
  }
  std::vector<char*> args;
  for (const std::string& word : words) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);

  UniqueFd devNull;
  if (stdinFd < 0) {
    devNull.Reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devNull.Valid()) {
      *error = "cannot open /dev/null: " + ErrnoText(errno);
      return false;
    }
    stdinFd = devNull.Get();
  }
  int gate[2];
  int status[2];
  if (pipe2(gate, O_CLOEXEC) != 0) {
    *error = "cannot make a pipe: " + ErrnoText(errno);
    return false;
  }
  UniqueFd gateRead(gate[0]);
  UniqueFd gateWrite(gate[1]);
  if (pipe2(status, O_CLOEXEC) != 0) {
    *error = "cannot make a pipe: " + ErrnoText(errno);
    return false;
  }
  UniqueFd statusRead(status[0]);
  UniqueFd statusWrite(status[1]);

  const int descriptorLimit = DescriptorLimit();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = "cannot start a process: " + ErrnoText(errno);
    return false;
  }
  if (pid == 0) {
    RunChild(path.c_str(), args.data(), stdinFd, passFd, descriptorLimit, gate, status);
  }
  gateRead.Reset();
  statusWrite.Reset();

  // The child waits at the gate and cannot have exited, so pid is still our child here. The
  // waitid check refuses a pidfd that is not our child anyway (it answers ECHILD then).
  UniqueFd pidfd(OpenPidfd(pid));
  siginfo_t info = {};
  bool tracked =
      pidfd.Valid() && waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.Get()), &info,
                              WEXITED | WNOHANG | WNOWAIT) == 0;
  if (tracked && info.si_pid != 0) {
    tracked = false;  // it died at the gate (killed from outside)
    errno = ECHILD;
  }
  if (!tracked) {
    *error = "cannot keep track of the new process: " + ErrnoText(errno);
    gateWrite.Reset();  // the child reads end-of-file at its gate and exits
    if (pidfd.Valid()) {
      pollfd exited = {pidfd.Get(), POLLIN, 0};
      poll(&exited, 1, KILL_WAIT_MS);
      Reap(pidfd.Get());
    }
    return false;
  }
  const char go = 1;
  ssize_t sent;
  do {
    sent = write(gateWrite.Get(), &go, 1);
  } while (sent < 0 && errno == EINTR);
  gateWrite.Reset();

  // End of file: exec worked (the pipe closed on exec). An int: exec's errno.
  int childError = 0;
  size_t got = 0;
  while (got < sizeof childError) {
    const ssize_t n =
        read(statusRead.Get(), reinterpret_cast<char*>(&childError) + got, sizeof childError - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != 0) {
    *error = "cannot run " + path + ": " + ErrnoText(got == sizeof childError ? childError : EIO);
    pollfd exited = {pidfd.Get(), POLLIN, 0};
    poll(&exited, 1, KILL_WAIT_MS);
    Reap(pidfd.Get());
    return false;
  }
  pidfd_ = std::move(pidfd);
  pid_ = pid;
  return true;
}

bool ChildProcess::Exited(std::string* how) const {
  if (!pidfd_.Valid()) return false;
  pollfd exited = {pidfd_.Get(), POLLIN, 0};
  if (poll(&exited, 1, 0) <= 0) return false;
  siginfo_t info = {};
  if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.Get()), &info,
             WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid == 0) {
    *how = "collected by another part of the process";
  } else if (info.si_code == CLD_EXITED) {
    *how = "exit status " + std::to_string(info.si_status);
  } else {
    *how = "killed by signal " + std::to_string(info.si_status);
  }
  return true;
}

bool ChildProcess::WaitForExit(int timeoutMs) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd exited = {pidfd_.Get(), POLLIN, 0};
    const int result = poll(&exited, 1, left > 0 ? static_cast<int>(left) : 0);
    if (result > 0) return true;
    if (result == 0 || errno != EINTR) return false;
  }
}

void ChildProcess::Signal(int signal) const {
  // ESRCH means it has exited already, which is what we want.
  SignalPidfd(pidfd_.Get(), signal);
}

void ChildProcess::End(int exitWaitMs, int termWaitMs) {
  if (!pidfd_.Valid()) return;
  if (!WaitForExit(exitWaitMs)) {
    Signal(SIGTERM);
    if (!WaitForExit(termWaitMs)) {
      Signal(SIGKILL);
      WaitForExit(KILL_WAIT_MS);
    }
  }
  Reap(pidfd_.Get());
  pidfd_.Reset();
  pid_ = -1;
}

}  // namespace bqplugin
