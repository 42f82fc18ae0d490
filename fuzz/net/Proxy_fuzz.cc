// The proxy's answer to CONNECT: the input arrives on a real loopback connection, which the
// proxy's side then closes, and is read by the client's reader.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "net/Proxy.h"
#include "net/TcpSocket.h"

namespace {

// The answer must fit the connection's buffers: it is written whole before it is read.
constexpr size_t MOST_ANSWER_BYTES = 64 * 1024;

// A listening socket on a free loopback port, for the life of the process.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      FuzzFailure(std::string("no loopback listener: ") + strerror(errno));
    }
    port = ntohs(address.sin_port);
  }
};

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Listener* listener = (InstallQuietLogger(), IgnoreSigpipe(), new Listener);
  if (size > MOST_ANSWER_BYTES) return 0;
  TcpSocket socket;
  if (!socket.Connect("127.0.0.1", listener->port)) FuzzFailure("cannot connect to the listener");
  const int proxySide = accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (proxySide < 0) FuzzFailure(std::string("accept failed: ") + strerror(errno));
  if (!WriteAll(proxySide, data, size)) FuzzFailure("cannot write the answer");
  shutdown(proxySide, SHUT_WR);

  int status = -1;
  const ProxyError error = ReadConnectResponse(socket, &status);
  close(proxySide);
  // Only " 200 " opens the tunnel; " 200x" still reads as status 200, but fails.
  if (!error && status != 200) FuzzFailure("a tunnel was opened without status 200");
  return 0;
}
