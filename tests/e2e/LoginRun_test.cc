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
#include "net/testing/TempDir.h"
#include "net/testing/TlsTestServer.h"
#include "tests/e2e/ClientProcess.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The launch host's port when it is on loopback (the client connects there), else 0.
uint16_t LoopbackLaunchPort() {
  std::smatch launch;
  const std::string launchHost = BQ_LAUNCH_HOST;
  if (!std::regex_match(launchHost, launch, std::regex("(localhost|127\\.0\\.0\\.1):(\\d+)"))) {
    return 0;
  }
  return static_cast<uint16_t>(std::stoi(launch[2]));
}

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
         "BQ_GUI_RECORD=" + install_.Path("record"), "HOME=" + install_.path()},
        timeoutSeconds);
  }
  std::string Record() const {
    std::ifstream in(install_.Path("record"));
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  TempDir install_;
  TempDir modules_;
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

}  // namespace
