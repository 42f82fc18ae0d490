// The display agent of the relay benchmark's socket-pair runs, built as "bqviewer" beside the
// benchmark program, where the display plug-in looks for our viewer:
//   bqviewer --fd N [--display-index I]
// Echoes what the inherited socket N brings when BQ_BENCH_AGENT is "echo", else swallows it.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3 || strcmp(argv[1], "--fd") != 0) return 2;
  const int fd = atoi(argv[2]);
  const char* mode = getenv("BQ_BENCH_AGENT");
  const bool echo = mode != nullptr && strcmp(mode, "echo") == 0;
  char buffer[65536];
  for (;;) {
    const ssize_t received = recv(fd, buffer, sizeof buffer, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) break;
    for (ssize_t sent = 0; echo && sent < received;) {
      const ssize_t n = send(fd, buffer + sent, static_cast<size_t>(received - sent), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 1;
      sent += n;
    }
  }
  return 0;
}
