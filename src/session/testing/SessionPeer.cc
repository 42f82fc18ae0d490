/*
 * Plays the server's side of a test session on one thread and connects a Main to it. The test's
 * thread queues frames or sets callbacks and flags under mutex_, and an eventfd wakes the serving
 * loop when there is something to send or a close to notice. Each turn of the loop writes up to a
 * round of frames, then reads at most one client message, which goes to the consumer, the log
 * copies or the queue that Next waits on. When the loop ends it sets closed_ and wakes the
 * waiters.
 */
#include "session/testing/SessionPeer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>

#include "BuildConfig.h"
#include "app/Main.h"
#include "proto/Frame.h"
#include "session/ChannelThreads.h"

namespace {

// How many queued frames go out before the peer looks for the client's messages again.
constexpr int FRAMES_PER_ROUND = 16;

}  // namespace

std::string SessionPeer::Frame(WireMessage message) {
  DeriveMessageType(message);
  size_t size = 0;
  FrameBuffer frame = SerializeFrame(message, &size);
  return std::string(reinterpret_cast<const char*>(frame.get()), size);
}

SessionPeer::SessionPeer() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wakeFd_ < 0) throw std::runtime_error("eventfd failed");
  // Started in the body, not in the initializers, because the thread uses wakeFd_ and other
  // members declared after server_.
  server_.ServeOne([this](SSL* ssl) { Serve(ssl); });
}

SessionPeer::~SessionPeer() {
  Close();
  // The thread polls and reads wakeFd_ until Serve returns, so the descriptor is closed only after
  // the join.
  server_.Join();
  close(wakeFd_);
}

void SessionPeer::Wake() {
  // The eventfd adds up writes and stays readable until it is read, so a wake sent before the poll
  // is not lost.
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void SessionPeer::Send(WireMessage message) {
  std::string frame = Frame(std::move(message));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outgoing_.push_back(std::move(frame));
  }
  Wake();
}

void SessionPeer::SetProducer(Producer producer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Serve calls a copy of the producer, so the old one may still run until its round ends, after
    // this has returned; what it captured must live that long.
    producer_ = std::move(producer);
    ++producerGeneration_;
  }
  Wake();
}

void SessionPeer::SetConsumer(Consumer consumer) {
  std::lock_guard<std::mutex> lock(mutex_);
  consumer_ = std::move(consumer);
}

WireMessagePtr SessionPeer::Next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  arrived_.wait_for(lock, timeout, [this] { return !received_.empty() || closed_; });
  // Messages that came before the connection ended are still handed out after it; null comes only
  // once the queue is empty.
  if (received_.empty()) return nullptr;
  WireMessagePtr message = std::move(received_.front());
  received_.pop_front();
  return message;
}

std::vector<std::string> SessionPeer::LogCopies() {
  std::lock_guard<std::mutex> lock(mutex_);
  return logCopies_;
}

bool SessionPeer::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [this] { return closed_; });
}

void SessionPeer::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Serve looks at this before it writes, so frames still queued by then are dropped.
    closeRequested_ = true;
  }
  Wake();
}

bool SessionPeer::ReadOne(SSL* ssl) {
  FrameReader reader;
  bool complete = false;
  while (!complete) {
    uint8_t byte = 0;
    // The prefix is read a byte at a time, so that no byte of the body is taken before the reader
    // knows its length.
    if (!SslReadFully(ssl, &byte, 1) || !reader.AddPrefixByte(byte, &complete)) return false;
  }
  while (reader.Remaining() > 0) {
    const int32_t missing = reader.Remaining();
    uint8_t* room = reader.BodySpace(missing);
    if (room == nullptr || !SslReadFully(ssl, room, static_cast<size_t>(missing))) return false;
    reader.Commit(missing);
  }
  WireMessagePtr message = reader.TakeMessage();
  if (!message) return false;
  DeriveMessageType(*message);
  std::lock_guard<std::mutex> lock(mutex_);
  // The consumer runs with mutex_ held, so it must not call Send, Next or other methods that lock
  // it.
  if (consumer_ && consumer_(*message)) return true;
  if (message->has_log()) {
    logCopies_.push_back(message->log().message());
  } else {
    received_.push_back(std::move(message));
    arrived_.notify_all();
  }
  return true;
}

// OpenSSL takes a plain function, so the peer comes through the callback argument; writing is 0
// for records received.
void SessionPeer::CountRecord(int writing, int, int contentType, const void* bytes, size_t length,
                              SSL*, void* peer) {
  // Each record's header comes by as SSL3_RT_HEADER; its first byte is the record's type.
  if (writing == 0 && contentType == SSL3_RT_HEADER && length > 0 &&
      static_cast<const uint8_t*>(bytes)[0] == SSL3_RT_APPLICATION_DATA) {
    ++static_cast<SessionPeer*>(peer)->dataRecords_;
  }
}

void SessionPeer::Serve(SSL* ssl) {
  const int fd = SSL_get_fd(ssl);
  SSL_set_msg_callback_arg(ssl, this);
  SSL_set_msg_callback(ssl, CountRecord);
  for (;;) {
    // Send up to a round of frames, then read whatever the client has sent meanwhile, so that
    // neither side's buffers fill while the other waits.
    std::deque<std::string> frames;
    bool closing = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing = closeRequested_;
      while (!outgoing_.empty() && frames.size() < FRAMES_PER_ROUND) {
        frames.push_back(std::move(outgoing_.front()));
        outgoing_.pop_front();
      }
    }
    if (closing) break;
    bool broken = false;
    for (const std::string& frame : frames) {
      if (!SslWriteAll(ssl, reinterpret_cast<const uint8_t*>(frame.data()), frame.size())) {
        broken = true;
        break;
      }
    }
    // Then up to a round of produced frames, each written where the producer keeps it.
    Producer producer;
    uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      producer = producer_;
      generation = producerGeneration_;
    }
    size_t produced = 0;
    // Queued frames use up the round first: 5 of them leave room for 11 produced ones, 16 leave
    // none. The producer is called without the lock.
    for (; producer && !broken && produced + frames.size() < FRAMES_PER_ROUND; ++produced) {
      const std::string* frame = producer();
      if (frame == nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        // If the test set another producer during this round, the generation went from, say, 1 to
        // 2, and the new one stays.
        if (producerGeneration_ == generation) producer_ = nullptr;  // not a newer one
        break;
      }
      broken = !SslWriteAll(ssl, reinterpret_cast<const uint8_t*>(frame->data()), frame->size());
    }
    if (broken) break;
    const bool busy = !frames.empty() || produced > 0;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Bytes already decrypted inside OpenSSL do not make the socket readable, so poll is skipped
    // while some are pending.
    if (SSL_pending(ssl) == 0 && poll(fds, 2, busy ? 0 : 1000) < 0) break;
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      (void)!read(wakeFd_, &count, sizeof count);
    }
    if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!ReadOne(ssl)) break;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  arrived_.notify_all();
}

LiveSession::LiveSession(Main& main, const std::function<void(Main&)>& prepare) : main_(main) {
  main.run.outgoingQueue.Open();
  main.tcpSocket = std::make_unique<TcpSocket>();
  // A failed connection leaves connected_ false and no channel threads started, so tests should
  // check connected() first.
  if (!main.tcpSocket->Connect("127.0.0.1", peer_.port())) return;
  main.tcpSocket->SetNoDelay(true);
  main.channel = std::make_unique<SecureChannel>(TestDataDir());
  if (!main.channel->Connect(main.tcpSocket.get(), BQ_SERVICE_DOMAIN,
                             /*useMachineCertificate=*/false, "127.0.0.1")) {
    return;
  }
  connected_ = true;
  if (prepare) prepare(main);
  main.channelThreads.StartChannelThreads(*main.channel);
}

LiveSession::~LiveSession() {
  // The client's session ends while the peer is still serving; the peer's destructor then joins
  // its thread.
  main_.EndSession();
  peer_.Close();
}
