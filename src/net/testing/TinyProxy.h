// Test support: a real tinyproxy process on a loopback port, with a configuration of its own.
#ifndef BQCLI_NET_TESTING_TINY_PROXY_H_
#define BQCLI_NET_TESTING_TINY_PROXY_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "net/testing/TempDir.h"
#include "net/testing/TlsTestServer.h"

// Stopped (SIGTERM, then SIGKILL) by Stop or destruction.
class TinyProxy {
 public:
  static constexpr char PROGRAM[] = "/usr/bin/tinyproxy";

  ~TinyProxy() { Stop(); }

  // Starts it, tunnelling to targetPort only, with BasicAuth when user is not empty; returns
  // once its port accepts connections.
  ::testing::AssertionResult Start(uint16_t targetPort, const std::string& user = "",
                                   const std::string& password = "") {
    // The free port can be taken by someone else before tinyproxy binds it: then try another.
    ::testing::AssertionResult started = ::testing::AssertionFailure();
    // Each attempt picks a new port and writes a new configuration. After three failures the
    // result of the last attempt is returned, with its message.
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
      started = StartOnce(targetPort, user, password);
    }
    return started;
  }

  ::testing::AssertionResult StartOnce(uint16_t targetPort, const std::string& user,
                                       const std::string& password) {
    // Ends a process left by an earlier start, including an attempt that ran but never accepted,
    // before pid_ and port_ are overwritten.
    Stop();
    port_ = FreePort();
    // The stream is a temporary, closed at the end of this statement, so the configuration is
    // complete on disk before the process starts.
    std::ofstream(dir_.Path("tinyproxy.conf"))
        << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\n"
        << "Allow 127.0.0.1\nConnectPort " << targetPort << "\nLogLevel Info\n"
        << (user.empty() ? "" : "BasicAuth " + user + " " + password + "\n");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = dir_.Path("tinyproxy.out");
    // Standard output goes to the file first; the next action then makes standard error a copy of
    // it. In the other order, errors would go to the parent's output.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string config = dir_.Path("tinyproxy.conf");
    // With -d tinyproxy stays in the foreground, so pid_ is the proxy itself and the signals of
    // Stop reach it.
    char* argv[] = {const_cast<char*>(PROGRAM), const_cast<char*>("-d"), const_cast<char*>("-c"),
                    const_cast<char*>(config.c_str()), nullptr};
    const int spawned = posix_spawn(&pid_, PROGRAM, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      // Stop takes a negative pid_ to mean that nothing runs, so a failed spawn must not leave
      // another value there.
      pid_ = -1;
      return ::testing::AssertionFailure() << "cannot start " << PROGRAM;
    }
    // Poll its port, with a generous bound, until it accepts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Accepts(port_)) return ::testing::AssertionSuccess();
      int exitStatus = 0;
      // Notices a proxy that ended early, for instance because its port was taken, without waiting
      // out the 20 seconds. This call has reaped the process, so pid_ is cleared: the kernel may
      // give the number to another process.
      if (waitpid(pid_, &exitStatus, WNOHANG) == pid_) {
        pid_ = -1;
        return ::testing::AssertionFailure() << "tinyproxy ended at start:\n" << Output();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The process still runs here and pid_ keeps its number, so the next StartOnce or the
    // destructor stops it.
    return ::testing::AssertionFailure() << "tinyproxy does not accept:\n" << Output();
  }

  void Stop() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    int exitStatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // With WNOHANG, 0 means still running. The loop checks every 10 ms for up to 10 seconds, then
    // kills the process and waits without a limit, which also reaps it.
    while (waitpid(pid_, &exitStatus, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &exitStatus, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  uint16_t port() const { return port_; }
  std::string Output() const {
    std::ifstream in(dir_.Path("tinyproxy.out"));
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  static uint16_t FreePort() {
    // The probe is destroyed on return, which frees the port for tinyproxy to bind.
    LoopbackListener probe;
    return probe.port();
  }
  static bool Accepts(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A real connection is the test of readiness; it is closed at once without sending anything.
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
  }

  // Outlives the process: the destructor body runs Stop before the members are destroyed, so the
  // directory is removed only afterwards.
  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

#endif  // BQCLI_NET_TESTING_TINY_PROXY_H_
