// The login of the built client as a process, at the launch host of the build.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "BuildConfig.h"
#include "app/testing/LaunchPort.h"
#include "net/testing/TempDir.h"
#include "net/testing/TlsTestServer.h"
#include "server/testing/LoginUsers.h"
#include "server/testing/ScriptedClient.h"
#include "tests/e2e/ClientProcess.h"
#include "tests/e2e/LoginService.h"
#include "tests/e2e/Tmux.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A launch server that takes connections and never says a word: a client stays in its TLS
// handshake until it gives up itself.
class SilentServer {
 public:
  // False when the port cannot be had within a while (another program holds it).
  bool Listen(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (listen(fd_, 8) != 0) return false;
    thread_ = std::thread([this] {
      for (;;) {
        const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.push_back(client);
        arrived_.notify_all();
      }
    });
    return true;
  }
  ~SilentServer() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // ends the accept
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    for (int client : clients_) close(client);
  }
  // Waits up to timeout for the count-th connection.
  bool WaitForClients(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return clients_.size() >= count; });
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;  // guards clients_: the accept thread adds, the test waits
  std::condition_variable arrived_;
  std::vector<int> clients_;
};

// An installation directory with a copy of bqcli, the test PKI's certificates and the
// scripted GUI module as screens.so.
class LoginRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(BQCLI_PATH, install_.Path("bqcli"));
    fs::permissions(install_.Path("bqcli"), fs::perms::owner_all);
    for (const char* file : {"bq-all-certs.crt", "generic_client.pem"}) {
      install_.CopyIn(TestDataPath(file), file);
    }
    fs::create_symlink(SCRIPTED_MODULE_PATH, modules_.Path("screens.so"));
  }
  ProcessResult Run(const std::string& script, int timeoutSeconds = 60) {
    install_.Write("script", script);
    return RunProcess(
        install_.Path("bqcli"), {}, install_.path(),
        {"LD_LIBRARY_PATH=" + modules_.path(), "BQ_GUI_SCRIPT=" + install_.Path("script"),
         "BQ_GUI_RECORD=" + install_.Path("record"), "HOME=" + install_.path(),
         QuietDisplayAgent(DISPLAY_TEST_AGENT)},
        timeoutSeconds);
  }
  std::string Record() const {
    std::ifstream in(install_.Path("record"));
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  std::string SessionLog() const {
    std::ifstream in(install_.Path("session.log"));
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Waits up to timeout for session.log to hold text (the client writes it as it goes).
  bool WaitForSessionLog(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (SessionLog().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  TempDir install_;
  TempDir modules_;
};

// The stand-in service on the launch port of the build, with the demo's users and our plug-ins.
class ServiceLoginTest : public LoginRunTest {
 protected:
  void SetUp() override {
    LoginRunTest::SetUp();
    port_ = LoopbackLaunchPort();
    if (port_ == 0) GTEST_SKIP() << "the launch host " << BQ_LAUNCH_HOST << " is not on loopback";
    ConfigureLoginService(service_, port_);
  }
  void Start() { ASSERT_TRUE(StartLoginService(service_)); }

  void LogInAtTerminal(Tmux& tmux, const std::string& redirection);

  uint16_t port_ = 0;
  TestService service_;
};

TEST_F(LoginRunTest, ABadUserNameIsRefusedBeforeAnyConnection) {
  const ProcessResult r = Run("user: a;b\nerror_result: exit\n");
  EXPECT_EQ(r.exitStatus, 0) << r.output;
  EXPECT_NE(r.output.find(" INFO: Nickname entered contained invalid characters or was not "
                          "between 3 and 160 characters.\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(Record().find("ShowErrorDialog message=\"Bad username.  Names must be between 3 and "
                          "160\" environment=1 errorCode=0 detail=\"characters and may not "
                          "contain any of: \\\"%'()/;<>[]\\\\`{}|\""),
            std::string::npos)
      << Record();
  EXPECT_EQ(r.output.find("Establishing Secure Session"), std::string::npos);
}

// The person closes the progress window while the launch server keeps silent; meanwhile a
// second client in the same folder is refused by the single-instance lock. The first ends
// promptly: its login thread is woken and joined, and no error is shown for it.
TEST_F(LoginRunTest, ClosingTheProgressWindowWhileTheServerIsSilent) {
  const uint16_t port = LoopbackLaunchPort();
  if (port == 0) GTEST_SKIP() << "the launch host " << BQ_LAUNCH_HOST << " is not on loopback";
  SilentServer server;
  ASSERT_TRUE(server.Listen(port)) << "port " << port << " stays taken";

  ProcessResult first;
  std::thread firstRun([&] {
    // The window waits for a hide that never comes; the person gives up after 5 seconds.
    first = Run("user: alice\nprogress_timeout_ms: 5000\n");
  });
  const bool connected = server.WaitForClients(1, seconds(30));
  ProcessResult second;
  if (connected) {
    second =
        RunProcess(install_.Path("bqcli"), {}, install_.path(), {"BQ_GUI_SCRIPT=/nonexistent"}, 30);
  }
  const auto closedAt = std::chrono::steady_clock::now();
  firstRun.join();
  ASSERT_TRUE(connected);

  EXPECT_EQ(second.output,
            "ERROR: The display agent for the secure remote browser is already running.  You can "
            "only run one browser at a time.  Please close the currently running Brisolt display "
            "agent and try again.\n");
  EXPECT_EQ(first.exitStatus, 0) << first.output;
  const std::string record = Record();
  EXPECT_NE(record.find("ShowProgress environment=1 -> exit timeout=1"), std::string::npos)
      << record;
  EXPECT_EQ(record.find("ShowErrorDialog"), std::string::npos) << record;
  EXPECT_NE(first.output.find(" INFO: GetNewSessionID() returning LAUNCH_EXIT.\n"),
            std::string::npos)
      << first.output;
  EXPECT_NE(first.output.find("Return value is 2, desktop launcher used: 1\n"), std::string::npos);
  // The process did not wait for the TLS handshake to time out.
  EXPECT_LT(std::chrono::steady_clock::now() - closedAt, seconds(20));
}

// Through the installed launcher: the login repairs a file of the client and ends with the
// notice that the client was updated; the launcher starts the client again by itself, once, and
// the new run logs in with the repaired files and runs its session until the service goes.
TEST_F(ServiceLoginTest, TheLauncherStartsTheClientAgainOnceAfterItReplacedItsFiles) {
  service_.dir().Write("client-files/changed.txt", "new text");
  Start();
  // An installed tree as the package lays it out, with the test PKI's client certificates.
  TempDir root;
  fs::create_directories(root.Path("bin"));
  fs::create_directories(root.Path("lib/bqcli"));
  fs::create_directories(root.Path("share/bqcli"));
  fs::copy_file(LAUNCHER_PATH, root.Path("bin/bqcli"));
  fs::permissions(root.Path("bin/bqcli"), fs::perms::owner_all);
  fs::copy_file(BQCLI_PATH, root.Path("lib/bqcli/bqcli"));
  for (const char* file : {"bq-all-certs.crt", "generic_client.pem"}) {
    fs::copy_file(TestDataPath(file), root.Path("lib/bqcli/") + file);
  }
  std::ofstream(root.Path("lib/bqcli/changed.txt")) << "old";
  std::ofstream(root.Path("share/bqcli/release")) << BQ_RELEASE << "\n";
  // Each run reads the script from its start.
  install_.Write("script", "user: plain\nerror_result: exit\n");
  const std::string folder = install_.Path("data/bqcli");

  ProcessResult r;
  std::thread launcher([&] {
    r = RunProcess(root.Path("bin/bqcli"), {}, install_.path(),
                   {"LD_LIBRARY_PATH=" + modules_.path(), "BQ_GUI_SCRIPT=" + install_.Path("script"),
                    "BQ_GUI_RECORD=" + install_.Path("record"), "HOME=" + install_.path(),
                    "XDG_DATA_HOME=" + install_.Path("data"),
                    QuietDisplayAgent(DISPLAY_TEST_AGENT)},
                   120);
  });
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  const std::string loggedIn = " INFO: GetNewSessionID returned LAUNCH_SUCCESS\n";
  std::string log;
  while (log.find(loggedIn) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(folder + "/session.log");
    std::stringstream all;
    all << in.rdbuf();
    log = all.str();
  }
  service_.Stop();  // the session ends: the client shows the lost connection and quits
  launcher.join();
  EXPECT_NE(log.find(loggedIn), std::string::npos) << r.output;
  EXPECT_EQ(r.exitStatus, 0) << r.output;

  const std::string record = Record();
  const std::string updated =
      "ShowErrorDialog message=\"The Brisolt client has been updated.\" environment=1 "
      "errorCode=0 detail=\"Please close and relaunch.\" clientUpdated=1";
  const size_t first = record.find(updated);
  EXPECT_NE(first, std::string::npos) << record;
  EXPECT_EQ(record.find(updated, first + 1), std::string::npos) << record;
  // Two logins: the one that repaired, and the one the launcher started after it.
  const size_t secondLogin = record.find("ShowLogin ", record.find("ShowLogin ") + 1);
  EXPECT_NE(secondLogin, std::string::npos) << record;
  EXPECT_GT(secondLogin, first) << record;
  EXPECT_EQ(record.find("ShowLogin ", secondLogin + 1), std::string::npos) << record;
  const std::string again = "bqcli: the client replaced its own files: starting it again\n";
  const size_t restarted = r.output.find(again);
  EXPECT_NE(restarted, std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(again, restarted + 1), std::string::npos) << r.output;
  std::ifstream changed(folder + "/changed.txt");
  std::string text;
  EXPECT_TRUE(std::getline(changed, text) && text == "new text");
}

// First run: the launcher manifest repairs a missing and a changed file and the login ends
// with the notice that the client was updated. Second run: a refused code, a new code, the
// right code, and the session runs until the service goes away.
TEST_F(ServiceLoginTest, RepairThenOneTimeCodeToARunningSession) {
  service_.dir().Write("client-files/same.txt", "same");
  service_.dir().Write("client-files/missing.txt", "missing");
  service_.dir().Write("client-files/changed.txt", "new text");
  install_.Write("same.txt", "same");
  install_.Write("changed.txt", "old");
  Start();

  const ProcessResult repair = Run("user: demo\nerror_result: exit\n");
  EXPECT_EQ(repair.exitStatus, 0) << repair.output;
  EXPECT_NE(Record().find("ShowErrorDialog message=\"The Brisolt client has been updated.\" "
                          "environment=1 errorCode=0 detail=\"Please close and relaunch.\" "
                          "clientUpdated=1"),
            std::string::npos)
      << Record();
  EXPECT_EQ(Record().find("ShowOobTypeChoice"), std::string::npos);
  std::ifstream missing(install_.Path("missing.txt")), changed(install_.Path("changed.txt"));
  std::string text;
  EXPECT_TRUE(std::getline(missing, text) && text == "missing");
  EXPECT_TRUE(std::getline(changed, text) && text == "new text");

  fs::remove(install_.Path("record"));
  ProcessResult session;
  std::thread client([&] {
    session =
        Run("user: demo\nremember: yes\noob_type: sms\ndevice: +1 555 0100\n"
            "code_result: success\ncode: 111111\ncode_result: resendoob\n"
            "code_result: success\ncode: 246810\nerror_result: exit\n",
            120);
  });
  const bool running =
      WaitForSessionLog(" INFO: GetNewSessionID returned LAUNCH_SUCCESS\n", seconds(60));
  service_.Stop();  // the session ends: the client shows the lost connection and quits
  client.join();
  ASSERT_TRUE(running) << session.output;
  EXPECT_EQ(session.exitStatus, 0);
  const std::string record = Record();
  std::vector<std::string> entries;
  for (size_t at = record.find("ShowOobCodeEntry retry="); at != std::string::npos;
       at = record.find("ShowOobCodeEntry retry=", at + 1)) {
    entries.push_back(record.substr(at + 23, 1));
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"0", "1", "0"})) << record;
  EXPECT_EQ(record.find("clientUpdated=1"), std::string::npos) << record;
  // "Remember my user name" kept the name that logged in, in the person's config folder.
  std::ifstream saved(install_.Path(".config/bqcli/usernames"));
  std::stringstream names;
  names << saved.rdbuf();
  EXPECT_EQ(names.str(), "demo\n") << session.output;
  const std::string log = SessionLog();
  EXPECT_NE(log.find(" INFO: Re-sending OOB Type selection (resend code) for type: 2, device: "
                     "+1 555 0100\n"),
            std::string::npos);
  EXPECT_NE(log.find(" STATUS: [9/9]Brisolt Secure Remote Browser Launching in a Separate "
                     "Window.\n"),
            std::string::npos);
  EXPECT_EQ(log.find("246810"), std::string::npos);
  EXPECT_EQ(log.find("111111"), std::string::npos);
}

// Server errors at login: each shows its dialog; "try again" logs in anew in the same run.
TEST_F(ServiceLoginTest, ServerErrorsShowTheirDialogsAndTheLoginStartsOver) {
  Start();
  const ProcessResult r =
      Run("user: nobody\nerror_result: startover\nuser: locked\nerror_result: exit\n");
  EXPECT_EQ(r.exitStatus, 0) << r.output;
  const std::string record = Record();
  EXPECT_NE(record.find("ShowErrorDialog message=\"We couldn't find that user. (9)\" "
                        "environment=1 errorCode=9 detail=\"Please check the spelling and try "
                        "again.\" clientUpdated=0 -> startover"),
            std::string::npos)
      << record;
  // After "Try again" the name typed before is offered again, to be corrected.
  EXPECT_NE(record.find("ShowLogin userName=\"nobody\""), std::string::npos) << record;
  EXPECT_NE(record.find("ShowErrorDialog message=\"This account has been locked. (14)\" "
                        "environment=1 errorCode=14 detail=\"Locked for the test.\""),
            std::string::npos)
      << record;
  EXPECT_NE(r.output.find(" ERROR: Received Error USER_NOT_FOUND(9): no such user\n"),
            std::string::npos);
  EXPECT_NE(r.output.find("Return value is 0, desktop launcher used: 1\n"), std::string::npos);
}

// The session host the launch server names has nobody listening: the connection's own error.
TEST_F(ServiceLoginTest, ASessionHostThatCannotBeReached) {
  {
    LoopbackListener closed;
    service_.config().sessionPort = closed.port();
  }
  Start();
  const ProcessResult r = Run("user: plain\nerror_result: exit\n");
  EXPECT_EQ(r.exitStatus, 0) << r.output;
  EXPECT_NE(
      Record().find("ShowErrorDialog message=\"Failed to connect to server: \" "
                    "environment=1 errorCode=0 detail=\"localhost:" +
                    std::to_string(service_.config().sessionPort) + " (Connection refused)\""),
      std::string::npos)
      << Record();
  EXPECT_NE(r.output.find(" INFO: Could not connect to server: localhost\n"), std::string::npos)
      << r.output;
}

// bqcli at a real terminal (tmux) with the terminal module, its output redirected as the
// shell's redirection says, and the login as a person types it: user name, the kind of code,
// the code; once the session runs the service stops and the person quits at the error dialog.
void ServiceLoginTest::LogInAtTerminal(Tmux& tmux, const std::string& redirection) {
  fs::remove(modules_.Path("screens.so"));
  fs::create_symlink(TERMINAL_MODULE_PATH, modules_.Path("screens.so"));
  Start();
  ASSERT_TRUE(tmux.Start("cd " + install_.path() + " && LD_LIBRARY_PATH=" + modules_.path() +
                         " HOME=" + install_.path() + " BQ_DISPLAY_AGENT='exec:" DISPLAY_TEST_AGENT
                         " {host} {port} quiet' BQ_GUI=terminal ./bqcli" + redirection +
                         "; echo exit=$? > " + install_.Path("exit")));
  ASSERT_TRUE(tmux.WaitFor("User name: ")) << tmux.Screen();
  tmux.Type("demo");
  tmux.Key("Enter");
  ASSERT_TRUE(tmux.WaitFor("How should the code reach you?")) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitFor("Choose 1-3: ")) << tmux.Screen();
  tmux.Type("2");
  tmux.Key("Enter");
  ASSERT_TRUE(tmux.WaitFor("The code goes to +1 555 0100.")) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitFor("One-time code: ")) << tmux.Screen();
  tmux.Type("246810");
  tmux.Key("Enter");
  const bool running =
      WaitForSessionLog(" INFO: GetNewSessionID returned LAUNCH_SUCCESS\n", seconds(60));
  service_.Stop();
  ASSERT_TRUE(running) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitFor("Type r to try again or q to quit: ")) << tmux.Screen();
  tmux.Type("q");
  tmux.Key("Enter");
  // The line the shell writes into the file "exit" when the client has ended.
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (!fs::exists(install_.Path("exit")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::ifstream exitFile(install_.Path("exit"));
  std::string exitLine;
  std::getline(exitFile, exitLine);
  EXPECT_EQ(exitLine, "exit=0") << tmux.Screen();
}

// A person at a real terminal with the terminal module: user name, the kind of code from a
// list, the code without echo, then the session runs until the service goes away.
TEST_F(ServiceLoginTest, AtARealTerminalWithTheTerminalModule) {
  if (!Tmux::Installed())
    GTEST_SKIP() << "tmux is not installed (scripts/deps.sh --test installs it)";
  Tmux tmux(modules_.path());
  // The log goes to a file, as the module keeps to the terminal.
  ASSERT_NO_FATAL_FAILURE(LogInAtTerminal(tmux, " > out.txt 2>&1"));
  EXPECT_EQ(tmux.Screen().find("246810"), std::string::npos);  // typed without echo
  EXPECT_NE(SessionLog().find(" STATUS: [9/9]Brisolt Secure Remote Browser Launching in a "
                              "Separate Window.\n"),
            std::string::npos);
}

// The log's console copy on the same terminal as the dialogs: lines that come while a prompt
// or the progress bar is up wait until it is done, so no row mixes the two, and they do come.
TEST_F(ServiceLoginTest, LogLinesNeverLandInAPromptOrTheProgressBar) {
  if (!Tmux::Installed())
    GTEST_SKIP() << "tmux is not installed (scripts/deps.sh --test installs it)";
  Tmux tmux(modules_.path());
  ASSERT_NO_FATAL_FAILURE(LogInAtTerminal(tmux, ""));
  const std::string screen = tmux.Screen();
  std::istringstream rows(screen);
  std::string row;
  const std::regex logLine("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} (INFO|STATUS|ERROR|DEBUG): ");
  int dialogRows = 0;
  while (std::getline(rows, row)) {
    const bool dialog = row.find("User name: ") != std::string::npos ||
                        row.find("Choose 1-3: ") != std::string::npos ||
                        row.find("One-time code: ") != std::string::npos ||
                        row.find("Type r to try again") != std::string::npos ||
                        std::regex_search(row, std::regex("\\[[#-]+\\] +[0-9]+%"));
    if (!dialog) continue;
    ++dialogRows;
    EXPECT_FALSE(std::regex_search(row, logLine)) << "row: " << row << "\n" << screen;
  }
  EXPECT_GE(dialogRows, 5) << screen;
  // Lines held during the progress window came through afterwards.
  EXPECT_NE(screen.find(" INFO: GetNewSessionID returned LAUNCH_SUCCESS"), std::string::npos)
      << screen;
}

}  // namespace
