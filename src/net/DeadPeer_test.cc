/*
 * Checks the dead-peer options by reading them back from the kernel on real loopback connections,
 * one per set of environment variables. Each pass sets the variables, connects a TcpSocket to a
 * local listener and compares five socket options with the expected figures. A second test passes
 * a descriptor that is no socket and looks at the error text.
 */
#include "net/DeadPeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "net/TcpSocket.h"

namespace {

const char* const VARIABLES[] = {"BQ_KEEPALIVE_IDLE", "BQ_KEEPALIVE_INTERVAL", "BQ_KEEPALIVE_COUNT",
                                 "BQ_TCP_USER_TIMEOUT"};

// Sets the four variables for one test and removes them again.
class Environment {
 public:
  explicit Environment(const std::vector<std::string>& values) {
    for (size_t i = 0; i < 4; ++i) {
      // A short list leaves its missing variables unset, just as "-" does. An empty string is
      // different: the variable then exists with no text, which is a fallback path of its own.
      if (i < values.size() && values[i] != "-") {
        setenv(VARIABLES[i], values[i].c_str(), 1);
      } else {
        unsetenv(VARIABLES[i]);
      }
    }
  }
  ~Environment() {
    for (const char* name : VARIABLES) unsetenv(name);
  }
};

int Option(int fd, int level, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, option, &value, &length), 0);
  return value;
}

struct SettingsCase {
  std::vector<std::string> environment;  // the four variables in order; "-" unset
  int idle, interval, count, userTimeoutMs;
};

// Every connection the socket makes carries the figures, from the environment where it
// names a positive whole number; anything else there keeps the built-in figure.
TEST(DeadPeer, EveryConnectionIsWatchedWithTheChosenFigures) {
  // In the third row 0 and -4 fail the positive check, while x and 7s leave unparsed text, so all
  // four defaults stay. The last figure is in milliseconds: 5 s is expected as 5000.
  const SettingsCase cases[] = {
      {{}, 15, 5, 6, 45000},
      {{"2", "1", "3", "5"}, 2, 1, 3, 5000},
      {{"0", "-4", "x", "7s"}, 15, 5, 6, 45000},
      {{"-", "", "2", "-"}, 15, 5, 2, 45000},
  };
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t length = sizeof address;
  // The port was left at 0, so the kernel picked a free one; this reads it back for Connect.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  for (const SettingsCase& c : cases) {
    // Must come before Connect and live to the end of the pass, so that the connection is made
    // under this case's variables.
    Environment environment(c.environment);
    TcpSocket socket;
    ASSERT_TRUE(socket.Connect("127.0.0.1", ntohs(address.sin_port)));
    const int fd = socket.Descriptor();
    const std::string name = ::testing::PrintToString(c.environment);
    EXPECT_EQ(Option(fd, SOL_SOCKET, SO_KEEPALIVE), 1) << name;
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle) << name;
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval) << name;
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPCNT), c.count) << name;
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), c.userTimeoutMs) << name;
    // The kernel completes the handshake from the listen backlog, so Connect returns before this
    // accept, which only takes the connection off the queue.
    close(accept(listener, nullptr, nullptr));
  }
  close(listener);
}

TEST(DeadPeer, ARefusedOptionIsNamed) {
  const int notASocket = dup(STDERR_FILENO);
  const std::string failed = WatchForDeadPeer(notASocket, DeadPeerSettings());
  close(notASocket);
  // Finding both the first and the last option shows that a refusal does not stop the later
  // attempts.
  EXPECT_NE(failed.find("SO_KEEPALIVE: "), std::string::npos) << failed;
  EXPECT_NE(failed.find("TCP_USER_TIMEOUT: "), std::string::npos) << failed;
}

}  // namespace
