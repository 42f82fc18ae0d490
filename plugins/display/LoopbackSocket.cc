/*
 * Makes the TCP sockets that stay within this machine and identifies who is at the far end of one.
 * ConnectLoopback dials out and ListenLoopback opens a port for an agent to dial in to; both
 * return a non-blocking socket whose ownership passes to the caller. A connection accepted on that
 * port can come from another local user, so LoopbackPeerUid finds its owner in the kernel's socket
 * table. Failures are reported through the return value, with a text in *error where the function
 * takes one.
 */
#include "display/LoopbackSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>

#include "common/PluginLog.h"

namespace bqplugin {

// Judges the resolved address, not the host name, so a name that resolves elsewhere is not let
// through.
static bool IsLoopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const in_addr_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return (ip >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&ip) || (IN6_IS_ADDR_V4MAPPED(&ip) && ip.s6_addr[12] == 127);
  }
  return false;
}

void SetNoDelay(int connection) {
  const int on = 1;
  setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

UniqueFd ConnectLoopback(const std::string& host, uint16_t port, const StopSignal& stop,
                         int timeoutMs, std::string* error) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (resolved != 0) {
    *error = "cannot resolve " + host + ": " + gai_strerror(resolved);
    return UniqueFd();
  }
  // Frees the address list on each return below, including the one on stop.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> results(found, freeaddrinfo);
  *error = host + " is not an address of this machine (only loopback agents are allowed)";
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // If each entry is skipped here, the error text set before the loop is what the caller sees;
    // otherwise a failed attempt has replaced it with its own reason.
    if (!IsLoopback(entry->ai_addr)) continue;
    UniqueFd socketFd(socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socketFd.Valid()) {
      *error = "cannot make a socket: " + ErrnoText(errno);
      continue;
    }
    if (connect(socketFd.Get(), entry->ai_addr, entry->ai_addrlen) != 0) {
      // A non-blocking connect interrupted by a signal goes on in the background as well.
      if (errno != EINPROGRESS && errno != EINTR) {
        *error = ErrnoText(errno);
        continue;
      }
      // The timeout applies to each address anew, so two silent addresses can take up to twice
      // timeoutMs.
      const Readiness ready = WaitReady(socketFd.Get(), POLLOUT, stop, timeoutMs);
      if (ready == Readiness::STOPPED) {
        *error = "the plug-in was stopped";
        return UniqueFd();
      }
      if (ready != Readiness::READY) {
        *error = ready == Readiness::TIMEOUT ? "no answer" : ErrnoText(errno);
        continue;
      }
      // Writable only means that the attempt has finished. SO_ERROR tells whether it succeeded: 0
      // for connected, else the error number, such as ECONNREFUSED.
      int socketError = 0;
      socklen_t length = sizeof socketError;
      if (getsockopt(socketFd.Get(), SOL_SOCKET, SO_ERROR, &socketError, &length) != 0) {
        socketError = errno;
      }
      if (socketError != 0) {
        *error = ErrnoText(socketError);
        continue;
      }
    }
    SetNoDelay(socketFd.Get());
    return socketFd;
  }
  return UniqueFd();
}

UniqueFd ListenLoopback(uint16_t* port, std::string* error) {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.Valid()) {
    *error = "cannot make a socket: " + ErrnoText(errno);
    return UniqueFd();
  }
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  // The port stays 0 from the initialisation above, so bind picks a free one, and getsockname then
  // reads back which.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.Get(), 4) != 0 ||
      getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *error = "cannot listen on a loopback port: " + ErrnoText(errno);
    return UniqueFd();
  }
  *port = ntohs(address.sin_port);
  return listener;
}

// Works for IPv4 only, since it reads the IPv4 table; a socket of another family gives false and
// leaves *uid untouched.
bool LoopbackPeerUid(int connection, uid_t* uid) {
  sockaddr_in local = {};
  sockaddr_in peer = {};
  socklen_t localLength = sizeof local;
  socklen_t peerLength = sizeof peer;
  if (getsockname(connection, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
      local.sin_family != AF_INET || peer.sin_family != AF_INET) {
    return false;
  }
  // Each line: "sl: local_address:port rem_address:port st tx:rx tr:when retrnsmt uid ...",
  // addresses as the raw 32-bit value in hex, ports in host order. The peer's own socket is the
  // one whose local end is our remote end and the other way round.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    unsigned localIp = 0, localPort = 0, remoteIp = 0, remotePort = 0, owner = 0;
    if (sscanf(line.c_str(), " %*u: %X:%X %X:%X %*X %*X:%*X %*X:%*X %*X %u", &localIp, &localPort,
               &remoteIp, &remotePort, &owner) != 5) {
      continue;
    }
    if (localIp == peer.sin_addr.s_addr && localPort == ntohs(peer.sin_port) &&
        remoteIp == local.sin_addr.s_addr && remotePort == ntohs(local.sin_port)) {
      *uid = static_cast<uid_t>(owner);
      return true;
    }
  }
  return false;
}

}  // namespace bqplugin
