// Test support: a display agent on a loopback TCP port that echoes every connection, for our
// display plug-in's tcp: setting. On request it takes a given number of bytes without echoing
// them and answers them with one byte, as a display that only shows what it is sent.
#ifndef BQCLI_MEDIA_TESTING_ECHO_AGENT_H_
#define BQCLI_MEDIA_TESTING_ECHO_AGENT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

// Listens on 127.0.0.1 and echoes each connection on a thread of its own.
class EchoAgent {
 public:
  EchoAgent() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe(stopPipe_) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~EchoAgent() {
    if (acceptor_.joinable()) {
      (void)!write(stopPipe_[1], "x", 1);
      acceptor_.join();
    }
    CloseAll();
    for (std::thread& thread : echoes_) thread.join();
    for (int fd : fds_) close(fd);
    for (int fd : {listener_, stopPipe_[0], stopPipe_[1]})
      if (fd >= 0) close(fd);
  }
  EchoAgent(const EchoAgent&) = delete;
  EchoAgent& operator=(const EchoAgent&) = delete;

  // The port it listens on; 0 when it could not listen.
  int port() const { return port_; }
  int Connections() const { return connections_.load(); }

  // The next bytes bytes received are taken, not echoed, and answered with one byte once the
  // last of them is in; echoing goes on after them. Call it while nothing is in flight.
  void TakeNext(size_t bytes) { toTake_.store(bytes); }

  // Ends every connection, as an agent that goes away.
  void CloseAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++connections_;
      std::lock_guard<std::mutex> lock(mutex_);
      fds_.push_back(fd);
      echoes_.emplace_back([this, fd] { Echo(fd); });
    }
  }

  void Echo(int fd) {
    std::vector<char> buffer(65536);
    for (;;) {
      const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      bool lastTaken = false;
      const size_t taken = Take(static_cast<size_t>(got), &lastTaken);
      const char ack = 'k';
      if (lastTaken && !SendAll(fd, &ack, 1)) return;
      if (!SendAll(fd, buffer.data() + taken, static_cast<size_t>(got) - taken)) return;
    }
  }

  // How many of got bytes just received are taken; *last when they end what TakeNext asked.
  size_t Take(size_t got, bool* last) {
    size_t remaining = toTake_.load();
    size_t taken = 0;
    do {
      taken = std::min(got, remaining);
    } while (taken > 0 && !toTake_.compare_exchange_weak(remaining, remaining - taken));
    *last = taken > 0 && taken == remaining;
    return taken;
  }

  static bool SendAll(int fd, const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
      const ssize_t sent = send(fd, data + done, size - done, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      done += static_cast<size_t>(sent);
    }
    return true;
  }

  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<size_t> toTake_{0};  // set by TakeNext, counted down by the echo threads
  std::thread acceptor_;
  std::mutex mutex_;  // guards fds_ and echoes_ while the acceptor runs
  std::vector<int> fds_;
  std::vector<std::thread> echoes_;
};

#endif  // BQCLI_MEDIA_TESTING_ECHO_AGENT_H_
