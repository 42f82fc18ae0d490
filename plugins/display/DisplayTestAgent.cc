// A display agent for the display plug-in's tests, started through exec:COMMAND.
//   display_test_agent HOST PORT MODE
// echo:     connect, send "agent PID\n", then echo everything until the end of the stream.
// stubborn: as echo, but ignore SIGTERM and stay after the end of the stream.
// exit:     exit with status 3 without connecting.
// quiet:    connect and take everything until the end of the stream, sending nothing (for
//           sessions whose server echoes the display back).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static bool SendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s HOST PORT echo|stubborn|exit|quiet\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[3];
  if (mode == "exit") return 3;
  const bool stubborn = mode == "stubborn";
  if (stubborn) signal(SIGTERM, SIG_IGN);

  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) return 2;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    perror("display_test_agent: connect");
    return 1;
  }
  const bool quiet = mode == "quiet";
  const std::string greeting = "agent " + std::to_string(getpid()) + "\n";
  if (!quiet && !SendAll(fd, greeting.data(), greeting.size())) return 1;
  char buffer[65536];
  for (;;) {
    const ssize_t received = recv(fd, buffer, sizeof buffer, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) break;
    if (!quiet && !SendAll(fd, buffer, static_cast<size_t>(received))) break;
  }
  close(fd);
  while (stubborn) pause();
  return 0;
}
