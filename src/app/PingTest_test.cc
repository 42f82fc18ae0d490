// Runs the built client's ping test as a real process against a TLS server on the launch host
// of this build, and checks both sides' account of the timestamps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BuildConfig.h"
#include "app/testing/LaunchPort.h"
#include "net/FramedIO.h"
#include "net/testing/TempDir.h"
#include "net/testing/TlsTestServer.h"
#include "proto/MessageBuilders.h"
#include "server/SslStream.h"
#include "server/TlsServer.h"

namespace {

namespace fs = std::filesystem;

// The server's side of a ping test: answers every timestamp request with the request's own
// time as the response, and keeps the times of both, in order.
struct PingServer {
  std::mutex mutex;  // guards the fields below; the connection thread and the test
  int requests = 0;
  int responses = 0;
  std::vector<uint64_t> requestTimes;
  std::vector<uint64_t> responseTimes;
  std::vector<std::string> logCopies;
  int dropAfter = 0;  // when above 0, the connection is closed after this many requests

  void Serve(SSL* ssl) {
    SslStream stream(ssl);
    while (WireMessagePtr message = ReadFramedMessage(stream)) {
      std::lock_guard<std::mutex> lock(mutex);
      if (message->has_log()) {
        logCopies.push_back(message->log().message());
      } else if (message->has_timestamp() &&
                 message->timestamp().request_type() == bqprotomsg::Timestamp::REQUEST) {
        ++requests;
        requestTimes.push_back(message->timestamp().timestamp());
        message->mutable_timestamp()->set_request_type(bqprotomsg::Timestamp::RESPONSE);
        if (WriteFramedMessage(stream, *message)) {
          ++responses;
          responseTimes.push_back(message->timestamp().timestamp());
        }
        if (requests == dropAfter) return;
      }
    }
  }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Runs bqcli with args in dir and env added to this process's environment; its exit status,
// or -1 when it did not end within timeout (it is killed then).
int RunClient(const std::string& dir, const std::vector<std::string>& args,
              const std::vector<std::string>& env, std::chrono::seconds timeout) {
  std::vector<std::string> environment = env;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  std::vector<char*> argv{const_cast<char*>(BQCLI_PATH)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const std::string out = dir + "/stdout.txt";

  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || chdir(dir.c_str()) != 0) _exit(127);
    execve(BQCLI_PATH, argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(100 * 1000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Seconds since local midnight of a Unix time, as the log's line stamps count them.
double LocalSecondOfDay(time_t time) {
  tm local = {};
  localtime_r(&time, &local);
  return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec;
}

// How far apart two times of day are, across midnight too.
double DayDistance(double a, double b) {
  const double apart = std::fmod(std::fabs(a - b), 86400.0);
  return std::min(apart, 86400.0 - apart);
}

// A number as a text stream writes it by default (six significant digits).
std::string DefaultFormat(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// Serves ping on port, runs the client's ping test in install (with the test PKI and the
// scripted GUI module) and returns its exit status.
void RunPingTest(uint16_t port, PingServer& ping, TempDir& install, int* status) {
  TlsServerConfig config;
  config.certFile = TestDataPath("server.crt");
  config.keyFile = TestDataPath("server.key");
  config.caFile = TestDataPath("client-cas.crt");
  config.port = port;
  TlsServer server;
  // Another run of this test may still hold the port: wait a while for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!server.Start(config, [&ping](SSL* ssl) { ping.Serve(ssl); })) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server.Error();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  for (const char* file : {"bq-all-certs.crt", "generic_client.pem", "specific_client.pem"}) {
    install.CopyIn(TestDataPath(file), file);
  }
  fs::create_symlink(BQ_SCRIPTED_GUI, install.Path("screens.so"));
  *status = RunClient(install.path(), {"pingtest", "nodebug"},
                      {"BQ_MULTIPLE_INSTANCE=1", "LD_LIBRARY_PATH=" + install.path(),
                       "BQ_GUI_RECORD=" + install.Path("gui.record"),
                       "BQ_GUI_SCRIPT=" + install.Path("no.script"), "HOME=" + install.path()},
                      std::chrono::seconds(300));
  server.Stop();
}

TEST(PingTest, TwentyNineTimestampsThereAndBackThroughTheChannelThreads) {
  const uint16_t port = LoopbackLaunchPort();
  if (port == 0) GTEST_SKIP() << "the launch host " << BQ_LAUNCH_HOST << " is not on loopback";
  PingServer ping;
  TempDir install;
  int status = -1;
  const time_t startTime = time(nullptr);
  RunPingTest(port, ping, install, &status);
  const time_t endTime = time(nullptr);
  ASSERT_EQ(status, 0) << ReadFile(install.Path("stdout.txt"));

  const std::string log = ReadFile(install.Path("session.log"));
  EXPECT_NE(log.find(" INFO: We are running a ping test.\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" INFO: Going into non-launcher mode\n"), std::string::npos);
  std::smatch stats;
  ASSERT_TRUE(std::regex_search(log, stats,
                                std::regex(" INFO: Message type                  MSG_TIMESTAMP "
                                           "\\(16\\): (\\d+) sent \\(\\d+ bytes\\), (\\d+) "
                                           "received \\(\\d+ bytes\\)\\.\n")))
      << log;
  const int sent = std::stoi(stats[1]);
  const int received = std::stoi(stats[2]);
  std::lock_guard<std::mutex> lock(ping.mutex);
  // 29 requests, and a heartbeat after 15 idle seconds (a second one may just make it).
  EXPECT_GE(sent, 29);
  EXPECT_LE(sent, 31);
  EXPECT_EQ(ping.requests, sent);
  EXPECT_GE(received, 29);
  EXPECT_LE(received, ping.responses);

  // The client's requests hold the time they were sent in whole seconds (no microseconds), and
  // the server answered each one, in order, with its own time.
  for (const uint64_t request : ping.requestTimes) {
    EXPECT_EQ(request >> 32, 0u) << request;
    EXPECT_GE(static_cast<time_t>(request), startTime);
    EXPECT_LE(static_cast<time_t>(request), endTime);
  }
  ASSERT_LE(ping.responseTimes.size(), ping.requestTimes.size());
  EXPECT_TRUE(
      std::equal(ping.responseTimes.begin(), ping.responseTimes.end(), ping.requestTimes.begin()));

  // Every response was dispatched and logged in order, its age written in the default format.
  // The line's stamp less that age is the time the echoed request holds: the age is measured
  // from that request's whole second to the moment of the line.
  const std::regex elapsed(
      "(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d{3}) INFO: Received timestamp\\.  Time elapsed is (\\S+) "
      "seconds\\.\n");
  int lines = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), elapsed);
       it != std::sregex_iterator(); ++it, ++lines) {
    const std::smatch& line = *it;
    const std::string age = line[5];
    const double seconds = std::stod(age);
    EXPECT_EQ(DefaultFormat(seconds), age) << line[0];
    EXPECT_GE(seconds, 0.0) << line[0];
    if (lines >= static_cast<int>(ping.responseTimes.size())) continue;  // counted below
    const double stamp = std::stoi(line[1]) * 3600.0 + std::stoi(line[2]) * 60.0 +
                         std::stoi(line[3]) + std::stoi(line[4]) / 1000.0;
    const double request = LocalSecondOfDay(static_cast<time_t>(ping.responseTimes[lines]));
    // The stamp is cut to milliseconds and taken just after the age.
    EXPECT_LT(DayDistance(stamp - seconds, request), 0.1)
        << line[0] << "answers the request of " << ping.responseTimes[lines];
  }
  EXPECT_EQ(lines, received);
  int copies = 0;
  for (const std::string& copy : ping.logCopies) {
    copies += copy.rfind("Received timestamp.  Time elapsed is ", 0) == 0;
  }
  EXPECT_GE(copies, received - 3);
  EXPECT_NE(log.find(" INFO: Session lasted "), std::string::npos);
  // Nothing needed the person: no dialog was shown.
  EXPECT_EQ(ReadFile(install.Path("gui.record")).find("ShowErrorDialog"), std::string::npos);
}

// The server hangs up after the first request: the series ends with the session rather than
// holding the client for the rest of its 29 seconds.
TEST(PingTest, LostConnectionEndsTheSeries) {
  const uint16_t port = LoopbackLaunchPort();
  if (port == 0) GTEST_SKIP() << "the launch host " << BQ_LAUNCH_HOST << " is not on loopback";
  PingServer ping;
  ping.dropAfter = 1;
  TempDir install;
  int status = -1;
  RunPingTest(port, ping, install, &status);
  ASSERT_EQ(status, 0) << ReadFile(install.Path("stdout.txt"));

  const std::string log = ReadFile(install.Path("session.log"));
  EXPECT_NE(log.find(" INFO: SSL connection has disconnected, SSL receive thread exiting.\n"),
            std::string::npos)
      << log;
  std::smatch lasted;
  ASSERT_TRUE(
      std::regex_search(log, lasted, std::regex(" INFO: Session lasted (\\d+) seconds\\.\n")))
      << log;
  EXPECT_LT(std::stoi(lasted[1]), PING_SERIES_COUNT / 2) << log;
}

}  // namespace
