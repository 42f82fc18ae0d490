// Test support: a loopback port whose connection requests are never answered, for the time-out
// of a TCP connect. A listener with a backlog of 0 whose accept queue is full makes the kernel
// drop every further connection request, so a connect to it waits as for a far host that
// drops the packets.
#ifndef BQCLI_NET_TESTING_BLACKHOLE_H_
#define BQCLI_NET_TESTING_BLACKHOLE_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

class Blackhole {
 public:
  Blackhole() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    // Connections that complete fill the accept queue; the first one left waiting shows the
    // kernel now drops the requests.
    for (int i = 0; i < 8 && !ready_; ++i) {
      const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(filler);
      if (connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) continue;
      pollfd entry = {filler, POLLOUT, 0};
      ready_ = poll(&entry, 1, /*timeout ms=*/1000) == 0;
    }
  }
  ~Blackhole() {
    for (const int filler : fillers_) close(filler);
    if (listener_ >= 0) close(listener_);
  }
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;

  // False when the kernel still answered every request (the port is then no blackhole).
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
  std::vector<int> fillers_;
};

#endif  // BQCLI_NET_TESTING_BLACKHOLE_H_
