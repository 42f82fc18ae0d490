/*
 * Opens, uses and tears down one TCP connection. Connect resolves the host, starts a non-blocking
 * connect, waits for it against a deadline and then makes the socket blocking for the send and
 * receive calls. The current descriptor and a retired one sit in two atomics; Retire moves a
 * number from the first to the second, and Close empties both. Taking a number out by atomic
 * exchange gives it to one thread alone, so no number is closed twice.
 */
#include "net/TcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "log/Logger.h"
#include "net/DeadPeer.h"

TcpSocket::~TcpSocket() { Close(); }

// The first IPv4 address of host, or INADDR_NONE when it does not resolve.
static in_addr_t ResolveIpv4(const std::string& host) {
  // A dotted address is answered here without a lookup; a name makes inet_addr return INADDR_NONE
  // and goes on to getaddrinfo, limited to IPv4 stream results.
  in_addr_t address = inet_addr(host.c_str());
  if (address != INADDR_NONE) return address;
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0 || results == nullptr) {
    return INADDR_NONE;
  }
  address = reinterpret_cast<sockaddr_in*>(results->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(results);
  return address;
}

// Waits for the connect under way on descriptor to end; 0 when it succeeded, else the error
// number (ETIMEDOUT when the deadline passed, which *timedOut tells apart).
static int FinishConnect(int descriptor, const Deadline& deadline, bool* timedOut) {
  const int ready = PollUntil(descriptor, POLLOUT, deadline);
  if (ready == 0) {
    *timedOut = true;
    return ETIMEDOUT;
  }
  if (ready < 0) return errno;
  // A poll that returns does not mean success: a refused connect wakes it too. The outcome is in
  // SO_ERROR, for example ECONNREFUSED, or 0 once connected.
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

bool TcpSocket::Connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  // Drops an earlier connection, a retired descriptor included, so that one object can connect
  // again without leaking.
  Close();
  failureReason_.clear();
  const Deadline deadline(timeout);
  // Close-on-exec: plug-in children and lscpu must not inherit the server connection.
  // Non-blocking only while connecting, so that the wait can end at the deadline.
  descriptor_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  address_ = {};
  address_.sin_family = AF_INET;
  address_.sin_port = htons(port);
  // An unresolved name is not rejected here. It leaves INADDR_NONE, the broadcast address, to
  // which a TCP connect fails; the failure path below then reports "host not found".
  address_.sin_addr.s_addr = ResolveIpv4(host);

  // Read once, so that the steps below keep to one number.
  const int fd = descriptor_.load();
  // Every connection is watched, the one to a proxy too: the probes then go to the proxy, the
  // one hop of the path this end can see.
  const std::string unwatched = WatchForDeadPeer(fd, DeadPeerSettingsFromEnvironment());
  if (unwatched.find("SO_KEEPALIVE") != std::string::npos) {
    LOG_ERROR("ERROR: Error setting SO_KEEPALIVE on loopback listen socket.");
  }
  if (!unwatched.empty()) {
    LOG_ERROR("ERROR: The connection is not watched for a dead peer: " << unwatched);
  }
  int result = connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
  bool timedOut = false;
  // EINPROGRESS is the normal answer of a non-blocking connect. After EINTR the connect also goes
  // on in the background, and calling connect again would not restart it, so both cases wait for
  // the outcome.
  if (result != 0 && (errno == EINPROGRESS || errno == EINTR)) {
    const int error = FinishConnect(fd, deadline, &timedOut);
    result = error == 0 ? 0 : -1;
    // Puts the outcome where a failed connect call would have left it, so that the failure path
    // reads errno in either case.
    errno = error;
  }
  if (result == 0) {
    const int flags = fcntl(fd, F_GETFL);
    // Clears O_NONBLOCK alone and keeps the other status flags. If this fails, the connection
    // counts as failed, with the errno of fcntl.
    if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return true;
    result = -1;
  }
  // Saved first, because the logging and string building below may change errno.
  const int error = errno;
  if (timedOut) {
    LOG_ERROR("ERROR: Connecting to " << host << " port " << port << " timed out after "
                                      << deadline.LimitText() << " seconds.");
    failureReason_ = "no answer within " + deadline.LimitText() + " seconds";
  } else if (address_.sin_addr.s_addr == INADDR_NONE) {
    failureReason_ = "host not found";
  } else {
    failureReason_ = std::generic_category().message(error);
  }
  LOG_ERROR("ERROR: Socket error connecting: " << result << " (" << error << ")");
  Close();
  return false;
}

void TcpSocket::SetNoDelay(bool on) {
  if (descriptor_ < 0) return;
  int value = on ? 1 : 0;
  if (setsockopt(descriptor_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
    LOG_ERROR("ERROR: Failed to set TCP_NODELAY on socket.");
  }
}

int32_t TcpSocket::SendSome(const void* data, size_t length) {
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a send on a broken connection into EPIPE instead of a SIGPIPE. An
    // interrupted send has moved no bytes and is repeated.
    sent = send(descriptor_, data, length, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    LOG_ERROR("ERROR: Socket send error: " << errno);
    return -1;
  }
  // A short send is logged but is no error: with 5 of 8 bytes taken it returns 5, and the other 3
  // are left to the caller.
  if (static_cast<size_t>(sent) < length) {
    LOG_ERROR("ERROR: Could not send entire message.  Tried to send " << length << " bytes, sent "
                                                                      << sent << ".");
  }
  return static_cast<int32_t>(sent);
}

int32_t TcpSocket::ReceiveSome(void* buffer, size_t length) {
  ssize_t received;
  do {
    received = recv(descriptor_, buffer, length, 0);
  } while (received < 0 && errno == EINTR);
  if (received > 0) return static_cast<int32_t>(received);
  // End of stream becomes -1, because 0 already means "would block". The length must be above 0,
  // as recv with no room also returns 0.
  if (received == 0) {
    LOG_ERROR("INFO: Read byte stream: Socket connection may have been closed.");
    return -1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  LOG_ERROR("ERROR: Socket read error: " << errno);
  return -1;
}

void TcpSocket::ShutdownBoth() {
  const int fd = descriptor_.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void TcpSocket::Retire() {
  const int fd = descriptor_.exchange(-1);
  if (fd < 0) return;
  // Only one retired number is kept. If 7 is retired and later 9, then 7 is closed here and 9
  // stays open.
  const int earlier = retired_.exchange(fd);
  if (earlier >= 0) close(earlier);
}

void TcpSocket::Close() {
  const int fd = descriptor_.exchange(-1);
  if (fd >= 0) close(fd);
  const int retired = retired_.exchange(-1);
  if (retired >= 0) close(retired);
}

// Holds for the whole process, so it also covers writes that do not pass MSG_NOSIGNAL.
void IgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }
