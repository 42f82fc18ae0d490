/*
 * Runs TcpSocket against real loopback sockets and checks both its results and its log lines. A
 * plain listener serves the transfer, refusal, shutdown and retire cases; a port that never
 * answers serves the connects that must wait. Where one thread has to interrupt another, the test
 * first waits until the kernel shows that thread blocked, so that the shutdown does not come too
 * early.
 */
#include "net/TcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "log/testing/LogCapture.h"
#include "net/testing/Blackhole.h"
#include "net/testing/BlockedThread.h"

namespace {

// A loopback listener on a free port.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one, which getsockname reads back below.
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 4);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  uint16_t port() const { return port_; }
  int Accept() { return accept(fd_, nullptr, nullptr); }

 private:
  int fd_;
  uint16_t port_;
};

TEST(TcpSocket, ConnectsByNameAndMovesBytes) {
  Listener listener;
  TcpSocket socket;
  // Succeeds before Accept is called, since the kernel completes the handshake into the listen
  // backlog.
  ASSERT_TRUE(socket.Connect("localhost", listener.port()));
  // The connect waits without blocking; the connected socket blocks again.
  EXPECT_EQ(fcntl(socket.Descriptor(), F_GETFL) & O_NONBLOCK, 0);
  socket.SetNoDelay(true);
  const int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(socket.SendSome("hello", 5), 5);
  // Zeroed and larger than the message: after 5 bytes are read, the sixth is still 0 and ends the
  // string for the comparison.
  char buffer[8] = {};
  EXPECT_EQ(read(peer, buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "hello");
  EXPECT_EQ(write(peer, "back", 4), 4);
  EXPECT_EQ(socket.ReceiveSome(buffer, sizeof buffer), 4);

  LogCapture capture;
  // Closing the peer ends the stream, so the next receive gets 0 bytes from recv and must report
  // -1.
  close(peer);
  EXPECT_EQ(socket.ReceiveSome(buffer, sizeof buffer), -1);
  EXPECT_TRUE(capture.Contains(
      " ERROR: INFO: Read byte stream: Socket connection may have been closed.\n"));
}

TEST(TcpSocket, FailedConnectsLogAndClose) {
  uint16_t closedPort;
  {
    // The listener lives only in this block. Its port number was valid a moment ago but has no
    // listener afterwards, so a connect to it is refused.
    Listener gone;
    closedPort = gone.port();
  }

  // One host fails in the lookup, the other in the connect itself. The error numbers differ, so
  // the expected text stops before the number.
  for (const char* host : {"no-such-host.invalid", "127.0.0.1"}) {
    LogCapture capture;
    TcpSocket socket;
    EXPECT_FALSE(socket.Connect(host, closedPort)) << host;
    EXPECT_EQ(socket.Descriptor(), -1);
    EXPECT_TRUE(capture.Contains(" ERROR: ERROR: Socket error connecting: -1 (")) << host;
  }
}

TEST(TcpSocket, ShutdownWakesABlockedReader) {
  Listener listener;
  TcpSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", listener.port()));
  const int peer = listener.Accept();
  const int fd = socket.Descriptor();
  std::promise<pid_t> readerTid;
  std::promise<int32_t> received;
  std::future<int32_t> result = received.get_future();
  std::thread reader([&] {
    readerTid.set_value(CurrentThreadId());
    char byte;
    received.set_value(socket.ReceiveSome(&byte, 1));
  });
  // Nothing comes from the peer: the reader sleeps in its receive until the shutdown.
  EXPECT_TRUE(WaitUntilBlockedIn(readerTid.get_future().get(), SYS_recvfrom, fd));
  socket.ShutdownBoth();
  // A bounded wait, so that a reader that stays blocked fails the test instead of hanging it.
  const bool woken = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(woken) << "the shutdown left the reader blocked";
  if (!woken) shutdown(peer, SHUT_RDWR);  // lets the reader go, to end the test
  reader.join();
  EXPECT_EQ(result.get(), -1);
  socket.Close();
  EXPECT_EQ(socket.Descriptor(), -1);
  close(peer);
}

TEST(TcpSocket, ConnectToABlackholeEndsAtTheTimeOut) {
  Blackhole blackhole;
  ASSERT_TRUE(blackhole.ready());
  LogCapture capture;
  TcpSocket socket;
  // The limit of 300 ms appears in the log as "0.3 seconds", and the error number is ETIMEDOUT,
  // which FinishConnect supplies itself.
  EXPECT_FALSE(socket.Connect("127.0.0.1", blackhole.port(), std::chrono::milliseconds(300)));
  EXPECT_EQ(socket.Descriptor(), -1);
  EXPECT_TRUE(capture.Contains(" ERROR: ERROR: Connecting to 127.0.0.1 port " +
                               std::to_string(blackhole.port()) +
                               " timed out after 0.3 seconds.\n"))
      << capture.Text();
  EXPECT_TRUE(capture.Contains(" ERROR: ERROR: Socket error connecting: -1 (" +
                               std::to_string(ETIMEDOUT) + ")\n"));
}

// The login's abort shuts the socket down while its connect waits: the connect ends at once
// and not at its time-out.
TEST(TcpSocket, ShutdownEndsAWaitingConnect) {
  Blackhole blackhole;
  ASSERT_TRUE(blackhole.ready());
  LogCapture capture;
  TcpSocket socket;
  std::promise<pid_t> connectingTid;
  // Declared after the socket and so destroyed before it. The destructor of a std::async future
  // waits for its task, so the connect cannot outlive the socket even when an assertion returns
  // early.
  std::future<bool> connected = std::async(std::launch::async, [&] {
    connectingTid.set_value(CurrentThreadId());
    return socket.Connect("127.0.0.1", blackhole.port(), std::chrono::seconds(60));
  });
  // The connect waits in ppoll, not in connect, because its socket is non-blocking. Shutting down
  // earlier could find no descriptor yet and do nothing.
  ASSERT_TRUE(WaitUntilBlockedIn(connectingTid.get_future().get(), SYS_ppoll));
  socket.ShutdownBoth();
  EXPECT_FALSE(connected.get());
  EXPECT_TRUE(capture.Contains(" ERROR: ERROR: Socket error connecting: -1 (")) << capture.Text();
  // Shows that the shutdown ended the wait and not the limit of 60 seconds.
  EXPECT_FALSE(capture.Contains("timed out")) << capture.Text();
}

TEST(TcpSocket, RetiredDescriptorStaysOpenUntilClose) {
  Listener listener;
  TcpSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", listener.port()));
  // Kept because Descriptor() returns -1 after Retire, while the checks below need the number
  // itself.
  const int fd = socket.Descriptor();
  socket.ShutdownBoth();
  socket.Retire();
  EXPECT_EQ(socket.Descriptor(), -1);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);  // the number is still ours
  socket.Close();
  // F_GETFD fails on a number that is not open, which shows that Close released the retired
  // descriptor.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
