#include "common/ChildProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/Pidfd.h"
#include "common/UniqueFd.h"

namespace bqplugin {
namespace {

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char directory[] = "/tmp/bqchildXXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    dir_ = directory;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0); }

  std::string ReadFile(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Whether the process behind pidfd has exited.
  static bool Gone(int pidfd, int waitMs = 0) {
    pollfd exited = {pidfd, POLLIN, 0};
    return poll(&exited, 1, waitMs) == 1;
  }

  // The first line that comes through the pipe behind fd (non-blocking), waiting up to 10 s.
  static std::string ReadLine(int fd) {
    std::string line;
    char c = 0;
    while (line.empty() || line.back() != '\n') {
      pollfd readable = {fd, POLLIN, 0};
      if (poll(&readable, 1, 10000) != 1) break;
      const ssize_t got = read(fd, &c, 1);
      if (got == 1) {
        line += c;
      } else if (got == 0 || errno != EAGAIN) {
        break;  // the writer went away without a full line
      }
    }
    return line;
  }

  std::string dir_;
};

TEST_F(ChildProcessTest, FeedsStandardInputAndLeaksNoDescriptor) {
  // A descriptor the client might have opened without close-on-exec.
  const int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  const std::string script = "cat > " + dir_ + "/out; if [ -e /proc/$$/fd/" +
                             std::to_string(leaky) +
                             " ]; then echo leaked; else echo closed; fi > " + dir_ + "/fds";
  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.Start({"sh", "-c", script}, input[0], &error)) << error;
  close(input[0]);
  ASSERT_EQ(write(input[1], "hello", 5), 5);
  close(input[1]);
  // With its input at an end, the program finishes by itself well within the wait.
  child.End(/*exitWaitMs=*/10000, /*termWaitMs=*/1000);
  EXPECT_FALSE(child.Started());
  EXPECT_EQ(ReadFile("out"), "hello");
  EXPECT_EQ(ReadFile("fds"), "closed\n");
  close(leaky);
}

TEST_F(ChildProcessTest, HandsOnTheOneDescriptorItIsGivenAndNoOther) {
  // Both close-on-exec, as the plug-ins make every descriptor: only the passed one arrives.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 3);
  const std::string script = "echo through >&" + std::to_string(pair[1]) + "; if [ -e /proc/$$/fd/" +
                             std::to_string(other) + " ]; then echo leaked; else echo closed; fi > " +
                             dir_ + "/fds";
  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.Start({"sh", "-c", script}, -1, &error, pair[1])) << error;
  close(pair[1]);
  std::string received;
  char buffer[64];
  ssize_t n;
  while ((n = read(pair[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  child.End(/*exitWaitMs=*/10000, /*termWaitMs=*/1000);
  EXPECT_EQ(received, "through\n");
  EXPECT_EQ(ReadFile("fds"), "closed\n");
  // The parent's own descriptor keeps its close-on-exec mark.
  EXPECT_EQ(fcntl(pair[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  close(pair[0]);
  close(other);
}

// Makes close_range fail with ENOSYS in this process and the processes it starts, as a kernel
// before 5.11 or a container's seccomp filter does. Cannot be undone; false when refused.
bool RefuseCloseRange() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
         close_range(1000, 1000, 0) != 0 && errno == ENOSYS;
}

// Whether a process of its own can refuse close_range to itself.
bool CanRefuseCloseRange() {
  const pid_t pid = fork();
  if (pid == 0) _exit(RefuseCloseRange() ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST_F(ChildProcessTest, LeaksNoDescriptorWhereCloseRangeIsRefused) {
  if (!CanRefuseCloseRange()) GTEST_SKIP() << "seccomp filters are not allowed here";
  // In a process of its own, since the filter stays for good. Exit status 0: no leak.
  EXPECT_EXIT(
      {
        if (!RefuseCloseRange()) _exit(2);
        const int leaky = dup2(open("/dev/null", O_RDONLY), 200);
        ChildProcess child;
        std::string error;
        const std::string script =
            "if [ -e /proc/$$/fd/" + std::to_string(leaky) + " ]; then exit 1; fi";
        if (leaky < 0 || !child.Start({"sh", "-c", script}, -1, &error)) _exit(3);
        std::string how;
        _exit(Gone(child.PidFd(), 10000) && child.Exited(&how) && how == "exit status 0" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ChildProcessTest, ReportsProgramsItCannotRun) {
  struct Case {
    std::vector<std::string> words;
    const char* error;
  };
  const Case cases[] = {
      {{}, "the command is empty"},
      {{"no-such-program-for-bq-tests"},
       "\"no-such-program-for-bq-tests\" was not found on the PATH"},
      {{"/etc/passwd"}, "cannot run /etc/passwd: Permission denied"},
      {{"/nonexistent/player"}, "cannot run /nonexistent/player: No such file or directory"},
  };
  for (const Case& c : cases) {
    ChildProcess child;
    std::string error;
    EXPECT_FALSE(child.Start(c.words, -1, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(child.Started());
  }
}

TEST_F(ChildProcessTest, EndsProgramsThatDoNotStopByThemselves) {
  // sleep ends on SIGTERM; with SIGTERM ignored it takes SIGKILL. The shell says "ready" on
  // the pipe once its trap is set, so that SIGTERM cannot come before it.
  const std::string ready = dir_ + "/ready";
  ASSERT_EQ(mkfifo(ready.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> words;
    bool saysReady;
  };
  const Case cases[] = {
      {{"sleep", "1000"}, false},
      {{"sh", "-c", "trap '' TERM; echo ready > " + ready + "; exec sleep 1000"}, true},
  };
  for (const Case& c : cases) {
    // Opened before the start, so that the child's open of the pipe never waits for us.
    UniqueFd readyPipe(c.saysReady ? open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.Start(c.words, -1, &error)) << error;
    const int watch = OpenPidfd(child.Pid());
    ASSERT_GE(watch, 0);
    if (c.saysReady) {
      EXPECT_EQ(ReadLine(readyPipe.Get()), "ready\n");
    }
    std::string how;
    EXPECT_FALSE(child.Exited(&how));
    child.End(/*exitWaitMs=*/0, /*termWaitMs=*/300);
    EXPECT_TRUE(Gone(watch)) << c.words.back();
    close(watch);
  }
}

TEST_F(ChildProcessTest, SaysHowItExitedAndAcceptsBeingCollectedElsewhere) {
  ChildProcess child;
  std::string error;
  ASSERT_TRUE(child.Start({"sh", "-c", "exit 3"}, -1, &error)) << error;
  ASSERT_TRUE(Gone(child.PidFd(), 10000));
  std::string how;
  EXPECT_TRUE(child.Exited(&how));
  EXPECT_EQ(how, "exit status 3");

  // Another part of the process (the client's SIGCHLD handler) collects it first.
  siginfo_t info = {};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.Pid()), &info, WEXITED), 0);
  EXPECT_TRUE(child.Exited(&how));
  EXPECT_EQ(how, "collected by another part of the process");
  child.End(/*exitWaitMs=*/0, /*termWaitMs=*/0);
  EXPECT_FALSE(child.Started());
}

}  // namespace
}  // namespace bqplugin
