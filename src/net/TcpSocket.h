// One blocking IPv4 stream socket: the connection under the proxy tunnel and TLS.
#ifndef BQCLI_NET_TCP_SOCKET_H_
#define BQCLI_NET_TCP_SOCKET_H_

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/Deadline.h"

// Used by one reader and one writer thread at a time. Closes its descriptor on destruction.
class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Connects to host (a dotted IPv4 address or a name; its first IPv4 address is used),
  // waiting at most timeout for the far side; ShutdownBoth from another thread ends the wait
  // at once. False after ERROR lines, with the socket closed. The socket blocks afterwards.
  bool Connect(const std::string& host, uint16_t port,
               std::chrono::milliseconds timeout = CONNECT_TIMEOUT);
  // Why the last Connect failed, for the person ("Connection refused", "host not found", "no
  // answer within 30 seconds"); empty after a success. The thread that called Connect only.
  const std::string& FailureReason() const { return failureReason_; }
  void SetNoDelay(bool on);
  // One send: the count sent, 0 when it would block, -1 on error.
  int32_t SendSome(const void* data, size_t length);
  // One receive: the count received, 0 when it would block, -1 on error or end of stream.
  int32_t ReceiveSome(void* buffer, size_t length);
  // Ends both directions without releasing the descriptor: wakes a thread blocked reading.
  void ShutdownBoth();
  // From now on Descriptor() reads -1, but the descriptor stays open (its number cannot be
  // handed out again) until Close() or destruction: a TLS session may still hold it.
  void Retire();
  // Closes the descriptor, a retired one included.
  void Close();
  int Descriptor() const { return descriptor_; }
  const sockaddr_in& Address() const { return address_; }

 private:
  std::atomic<int> descriptor_{-1};  // read by the reader thread while another closes it
  std::atomic<int> retired_{-1};     // open but no longer handed out; closed by Close()
  sockaddr_in address_ = {};
  std::string failureReason_;
};

// Makes writes to a closed connection fail with EPIPE instead of ending the process.
void IgnoreSigpipe();

#endif  // BQCLI_NET_TCP_SOCKET_H_
