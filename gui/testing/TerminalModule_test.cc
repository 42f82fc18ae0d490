// screens.so as a person meets it: a host program loads the module and calls its dialogs, on a
// real terminal (tmux) and without any terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gui/testing/Programs.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto PATIENCE = std::chrono::seconds(30);

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class TerminalModule : public testing::Test {
 protected:
  void SetUp() override {
    // The terminal's prompts even on a desktop, where screens.so would open windows.
    setenv("BQ_GUI", "terminal", 1);
    char pattern[] = "/tmp/bqtermXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    results = dir + "/results";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Waits until the host has ended and returns its result lines.
  std::string AwaitResults(const std::string& last) {
    const auto deadline = Clock::now() + PATIENCE;
    std::string text;
    while ((text = ReadFile(results)).find(last) == std::string::npos && Clock::now() < deadline) {
      poll(nullptr, 0, 50);
    }
    return text;
  }

  std::string dir;
  std::string results;
};

// A tmux server of the test's own, with one session running a command in a 100x40 pane.
class Tmux {
 public:
  explicit Tmux(const std::string& dir) : socket_(dir + "/tmux.sock"), config_(dir + "/tmux.conf") {
    // The pane stays after its command ends, so its last screen can still be read.
    std::ofstream(config_) << "set -g remain-on-exit on\nset -g history-limit 2000\n";
  }
  ~Tmux() { RunProgram({"tmux", "-S", socket_, "kill-server"}); }

  bool Start(const std::string& command) {
    unsetenv("TMUX");
    return RunProgram({"tmux", "-S", socket_, "-f", config_, "new-session", "-d", "-s", "bq", "-x",
                       "100", "-y", "40", command}) == 0;
  }
  void Type(const std::string& text) {
    RunProgram({"tmux", "-S", socket_, "send-keys", "-t", "bq", "-l", text});
  }
  void Key(const std::string& key) {
    RunProgram({"tmux", "-S", socket_, "send-keys", "-t", "bq", key});
  }
  std::string Screen() {
    std::string screen;
    RunProgram({"tmux", "-S", socket_, "capture-pane", "-p", "-J", "-t", "bq", "-S", "-2000"},
               &screen);
    return screen;
  }
  // Polls the screen until text shows up count times, within a generous bound.
  bool WaitFor(const std::string& text, size_t count = 1) {
    const auto deadline = Clock::now() + PATIENCE;
    while (Count(Screen(), text) < count) {
      if (Clock::now() > deadline) return false;
      poll(nullptr, 0, 50);
    }
    return true;
  }

 private:
  std::string socket_;
  std::string config_;
};

class TerminalModuleInTmux : public TerminalModule {
 protected:
  void SetUp() override {
    if (RunProgram({"tmux", "-V"}) != 0) GTEST_SKIP() << "tmux is not installed";
    TerminalModule::SetUp();
    tmux = std::make_unique<Tmux>(dir);
  }
  void TearDown() override {
    tmux.reset();
    TerminalModule::TearDown();
  }

  // Runs the host with its standard output in a file of its own, as bqcli's log might be.
  void Start(const std::string& commands, const std::string& after = "") {
    const std::string command = std::string(GUI_HOST) + " " + SCREENS_SO + " " + results + " " +
                                commands + " > " + dir + "/stdout; echo exit=$? >> " + results +
                                after;
    ASSERT_TRUE(tmux->Start(command));
  }

  std::unique_ptr<Tmux> tmux;
};

TEST_F(TerminalModuleInTmux, LoginAndErrorDialog) {
  Start("login error");
  ASSERT_TRUE(tmux->WaitFor("User name: ")) << tmux->Screen();
  tmux->Type("alice");
  tmux->Key("Enter");
  ASSERT_TRUE(tmux->WaitFor("Error: Authentication failed. (2)")) << tmux->Screen();
  // The server's escape sequences are shown, not obeyed.
  ASSERT_TRUE(tmux->WaitFor("Reason: \\x1b[31mred\\x1b[0m")) << tmux->Screen();
  ASSERT_TRUE(tmux->WaitFor("Type r to try again or q to quit: "));
  tmux->Type("r");
  tmux->Key("Enter");
  const std::string lines = AwaitResults("exit=");
  EXPECT_NE(lines.find("ShowLogin -> success userName=alice\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("ShowErrorDialog -> startover\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("done\nexit=0\n"), std::string::npos) << lines;
  const std::string screen = tmux->Screen();
  EXPECT_NE(screen.find("User name: alice"), std::string::npos) << screen;
  // The dialogs went to the terminal, the host's log lines to its standard output.
  EXPECT_EQ(screen.find("LOG:"), std::string::npos) << screen;
  EXPECT_NE(ReadFile(dir + "/stdout").find("LOG: ShowLogin -> success"), std::string::npos);
}

TEST_F(TerminalModuleInTmux, TheOneTimeCodeIsNotEchoed) {
  Start("code");
  ASSERT_TRUE(tmux->WaitFor("One-time code: ")) << tmux->Screen();
  tmux->Type("493817");
  tmux->Key("Enter");
  const std::string lines = AwaitResults("exit=");
  EXPECT_NE(lines.find("ShowOobCodeEntry -> success code=493817\n"), std::string::npos) << lines;
  EXPECT_EQ(tmux->Screen().find("493817"), std::string::npos) << tmux->Screen();
}

TEST_F(TerminalModuleInTmux, CtrlCAndCtrlDLeaveCleanlyAndRestoreTheTerminal) {
  Start("login login error", "; stty -a > " + dir + "/stty");
  ASSERT_TRUE(tmux->WaitFor("User name: ")) << tmux->Screen();
  tmux->Type("ali");
  tmux->Key("C-c");
  ASSERT_TRUE(tmux->WaitFor("User name: ", 2)) << tmux->Screen();
  tmux->Key("C-d");
  ASSERT_TRUE(tmux->WaitFor("to quit: ")) << tmux->Screen();
  tmux->Key("C-c");
  const std::string lines = AwaitResults("exit=");
  EXPECT_EQ(Count(lines, "ShowLogin -> exit"), 2u) << lines;
  EXPECT_NE(lines.find("ShowErrorDialog -> exit\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("exit=0"), std::string::npos) << lines;  // no signal ended the host
  std::string settings;
  const auto deadline = Clock::now() + PATIENCE;
  while ((settings = ReadFile(dir + "/stty")).find("echo") == std::string::npos &&
         Clock::now() < deadline) {
    poll(nullptr, 0, 50);
  }
  for (const std::string mode : {"isig", "icanon", "echo"}) {
    EXPECT_NE(settings.find(mode + " "), std::string::npos) << mode << " in " << settings;
    EXPECT_EQ(settings.find("-" + mode + " "), std::string::npos) << mode << " in " << settings;
  }
}

TEST_F(TerminalModuleInTmux, ProgressBarHandsTheTerminalToTheProxyPrompt) {
  const std::string fifo = dir + "/hide";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Start("progress-proxy:" + fifo);
  ASSERT_TRUE(tmux->WaitFor("Proxy user name: ")) << tmux->Screen();
  tmux->Type("bob");
  tmux->Key("Enter");
  ASSERT_TRUE(tmux->WaitFor("Proxy password: ")) << tmux->Screen();
  tmux->Type("s3cret");
  tmux->Key("Enter");
  ASSERT_TRUE(tmux->WaitFor("50%  Checking file manifest.")) << tmux->Screen();
  {
    std::ofstream hide(fifo);  // lets the connection thread hide the window
    hide << "\n";
  }
  const std::string lines = AwaitResults("exit=");
  EXPECT_NE(lines.find("AskProxyCredentials -> true user=bob password=s3cret\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("ShowProgress -> success\n"), std::string::npos) << lines;
  const std::string screen = tmux->Screen();
  EXPECT_EQ(screen.find("s3cret"), std::string::npos) << screen;
  EXPECT_EQ(Count(screen, "Checking file manifest."), 1u) << screen;
}

// Without a controlling terminal (a new session), the dialogs read lines from standard input
// and write plain text to standard error.
TEST_F(TerminalModule, WithoutATerminalAnswersComeFromStandardInput) {
  int in[2];
  int err[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const std::string out = dir + "/stdout";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();  // leaves the controlling terminal behind
    dup2(in[0], STDIN_FILENO);
    dup2(err[1], STDERR_FILENO);
    const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(outFd, STDOUT_FILENO);
    execl(GUI_HOST, GUI_HOST, SCREENS_SO, results.c_str(), "login", "oob", "code", "error", "login",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(err[1]);
  const std::string answers = "alice\n2\n2\n493817\nr\n";  // then the input ends
  ASSERT_EQ(write(in[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
  close(in[1]);
  std::string shown;
  char buffer[4096];
  for (ssize_t got; (got = read(err[0], buffer, sizeof buffer)) > 0;) shown.append(buffer, got);
  close(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string lines = ReadFile(results);
  EXPECT_EQ(lines,
            "ShowLogin -> success userName=alice\n"
            "ShowOobTypeChoice -> success oobType=2 deviceName=phone-b\n"
            "ShowOobCodeEntry -> success code=493817\n"
            "ShowErrorDialog -> startover\n"
            "ShowLogin -> exit userName=alice\n"
            "done\n");
  EXPECT_NE(shown.find("User name: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("2) Text message"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Reason: \\x1b[31mred\\x1b[0m"), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\r'), std::string::npos) << shown;
  EXPECT_EQ(ReadFile(out).find("User name"), std::string::npos);
}

// When the desktop windows are wanted but cannot start (no X server behind DISPLAY, or none
// named), screens.so says so once and the terminal's prompts answer.
TEST_F(TerminalModule, DesktopWindowsThatCannotStartFallBackToTheTerminal) {
  const struct {
    const char* gui;  // BQ_GUI, null: unset
    const char* display;
  } cases[] = {{nullptr, ":987654"}, {"gtk", nullptr}, {"gtk", ":987654"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.gui ? c.gui : "(unset)") + " " + (c.display ? c.display : ""));
    std::filesystem::remove(results);
    int in[2];
    int err[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setsid();
      dup2(in[0], STDIN_FILENO);
      dup2(err[1], STDERR_FILENO);
      c.gui != nullptr ? setenv("BQ_GUI", c.gui, 1) : unsetenv("BQ_GUI");
      c.display != nullptr ? setenv("DISPLAY", c.display, 1) : unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      execl(GUI_HOST, GUI_HOST, SCREENS_SO, results.c_str(), "login", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(err[1]);
    ASSERT_EQ(write(in[1], "carol\n", 6), 6);
    close(in[1]);
    std::string shown;
    char buffer[4096];
    for (ssize_t got; (got = read(err[0], buffer, sizeof buffer)) > 0;) shown.append(buffer, got);
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(ReadFile(results), "ShowLogin -> success userName=carol\ndone\n");
    EXPECT_EQ(Count(shown, "Desktop windows unavailable"), 1u) << shown;
    EXPECT_NE(shown.find("User name: "), std::string::npos) << shown;
  }
}

}  // namespace
