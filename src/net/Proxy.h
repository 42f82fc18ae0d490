// The HTTP CONNECT exchange that asks a proxy to tunnel a TCP connection to a server.
#ifndef BQCLI_NET_PROXY_H_
#define BQCLI_NET_PROXY_H_

#include <chrono>
#include <optional>
#include <string>

#include "net/Deadline.h"

class TcpSocket;

// What went wrong, in the words shown to the user; none when the tunnel is open.
using ProxyError = std::optional<std::string>;

constexpr char PROXY_REQUEST_TOO_LONG[] = "Unable to send connection message to proxy.";
constexpr char PROXY_SEND_FAILED[] = "Unable to communicate with proxy.";
constexpr char PROXY_NO_RESPONSE[] = "Unable to read response from proxy.";
constexpr char PROXY_AUTH_REQUIRED[] = "Authentication required. Bad username or password?";

// Asks the proxy at the other end of socket (connected, blocking) for a tunnel to host:port,
// with Basic credentials when user is not empty. *status gets the HTTP status of the answer
// (-1 when none was read); 407 means the credentials are missing or wrong. On success the
// socket carries the tunnel; on failure it is left open for the caller to drop. The whole
// exchange, request and answer, takes at most timeout; ShutdownBoth on the socket from another
// thread ends it at once. Runs on the caller's thread only.
ProxyError ProxyConnect(TcpSocket& socket, const std::string& host, int port,
                        const std::string& user, const std::string& password, int* status,
                        std::chrono::milliseconds timeout = CONNECT_TIMEOUT);

// Base64 of "user:password" (HTTP Basic); empty when that would be 2048 characters or more.
std::string MakeBasicCredentials(const std::string& user, const std::string& password);

// Sends the CONNECT request, by the deadline. Refuses a host holding a blank or a control
// character, which could otherwise smuggle header lines to the proxy.
ProxyError SendConnectRequest(TcpSocket& socket, const std::string& host, int port,
                              const std::string& user, const std::string& password,
                              const Deadline& deadline = Deadline(CONNECT_TIMEOUT));

// Reads the proxy's answer (waiting at most about 10 seconds for its first byte, and never past
// the deadline) and checks its status code.
ProxyError ReadConnectResponse(TcpSocket& socket, int* status,
                               const Deadline& deadline = Deadline(CONNECT_TIMEOUT));

#endif  // BQCLI_NET_PROXY_H_
