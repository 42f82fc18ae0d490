// The loopback TCP sockets between the display plug-in and its local display agent.
#ifndef BQCLI_PLUGINS_DISPLAY_LOOPBACK_SOCKET_H_
#define BQCLI_PLUGINS_DISPLAY_LOOPBACK_SOCKET_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/StopSignal.h"
#include "common/UniqueFd.h"

namespace bqplugin {

// Connects to host:port, trying each loopback address host resolves to; addresses off this
// machine are refused, since the display stream travels unencrypted. Gives up on an address
// after timeoutMs and on all of them when stop is raised. The socket returned is non-blocking,
// close-on-exec and has Nagle's algorithm off. Invalid with *error saying why.
UniqueFd ConnectLoopback(const std::string& host, uint16_t port, const StopSignal& stop,
                         int timeoutMs, std::string* error);

// A non-blocking listening socket on a free port of 127.0.0.1; *port is that port.
UniqueFd ListenLoopback(uint16_t* port, std::string* error);

// The user id that owns the other end of connection, a TCP connection within this machine over
// IPv4, as the kernel lists it in /proc/net/tcp. False when it cannot be found.
bool LoopbackPeerUid(int connection, uid_t* uid);

// Turns off Nagle's algorithm: display traffic is many small, latency-bound messages.
void SetNoDelay(int connection);

}  // namespace bqplugin

#endif  // BQCLI_PLUGINS_DISPLAY_LOOPBACK_SOCKET_H_
