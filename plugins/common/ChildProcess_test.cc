#include "common/ChildProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/Pidfd.h"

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
  // sleep ends on SIGTERM; with SIGTERM ignored it takes SIGKILL.
  const std::vector<std::vector<std::string>> commands = {
      {"sleep", "1000"}, {"sh", "-c", "trap '' TERM; exec sleep 1000"}};
  for (const auto& words : commands) {
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.Start(words, -1, &error)) << error;
    const int watch = OpenPidfd(child.Pid());
    ASSERT_GE(watch, 0);
    std::string how;
    EXPECT_FALSE(child.Exited(&how));
    child.End(/*exitWaitMs=*/0, /*termWaitMs=*/300);
    EXPECT_TRUE(Gone(watch)) << words.back();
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
