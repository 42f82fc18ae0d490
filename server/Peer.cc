/*
 * Runs one client's conversation over an established TLS connection: it reads length-prefixed
 * frames, turns them into messages, logs them and writes replies, with configured faults put in.
 * Next is the centre: it runs posted work, waits on the socket and a wake-up descriptor together,
 * and filters out log copies and timestamps before it returns a message. The TLS state has no
 * lock, which is why other threads reach it through a queue. Once ended_ is set, Next returns
 * CLOSED and Send fails, whatever is still queued.
 */
#include "server/Peer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <openssl/err.h>

#include "proto/Frame.h"

namespace {

// Why an SSL_read or SSL_write of a connection failed, for the log: the OpenSSL error kind, the
// system's errno and OpenSSL's first queued error.
std::string DescribeFailure(SSL* ssl, int result) {
  // errno is saved before another call can change it, and SSL_get_error comes before the queue is
  // cleared because it looks at that queue too.
  const int saved = errno;
  const int kind = SSL_get_error(ssl, result);
  char detail[256] = "none";
  if (const unsigned long queued = ERR_peek_error())
    ERR_error_string_n(queued, detail, sizeof detail);
  ERR_clear_error();
  return "SSL error " + std::to_string(kind) + ", errno " + std::to_string(saved) + " (" +
         std::strerror(saved) + "), " + detail;
}

// Whether a failed read is the far side closing the connection, with or without its close
// notification: the client sends none, since its disconnect shuts the socket down first. Since
// OpenSSL 3.0 an end without one is the error "unexpected eof while reading".
bool ClosedByFarSide(SSL* ssl, int result) {
  const int kind = SSL_get_error(ssl, result);
  if (kind == SSL_ERROR_ZERO_RETURN) return true;
  if (kind == SSL_ERROR_SYSCALL && errno == 0) return true;
  return kind == SSL_ERROR_SSL &&
         ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

}  // namespace

Peer::Peer(SSL* ssl, std::string who, ServerLog& log, Faults faults)
    : ssl_(ssl),
      fd_(SSL_get_fd(ssl)),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      who_(std::move(who)),
      log_(log),
      faults_(std::move(faults)) {}

Peer::~Peer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped_ = true;  // from now on Drop must not touch the descriptor, which TlsServer closes
  }
  if (wakeFd_ >= 0) close(wakeFd_);
}

void Peer::Post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dropped_) return;
    posted_.push_back(std::move(work));
  }
  // Written after the work is queued, so that the woken thread finds it. An eventfd adds up, so
  // several posts may cause one wake-up; RunPosted empties the whole queue for that reason.
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void Peer::Drop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dropped_) return;
  dropped_ = true;
  shutdown(fd_, SHUT_RDWR);  // the connection thread's read or poll returns
}

void Peer::RunPosted() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (posted_.empty()) return;
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    // Run without the lock, so that work may itself call Post or Drop, which take the same mutex.
    work();
  }
}

bool Peer::ReadFully(uint8_t* buffer, size_t n) {
  while (n > 0) {
    const int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    const int got = SSL_read(ssl_, buffer, chunk);
    if (got <= 0) {
      // A close by the far side is the usual end; anything else is said, so that an ended
      // connection never goes unexplained.
      if (!ClosedByFarSide(ssl_, got)) {
        log_.Line(who_ + ": read failed: " + DescribeFailure(ssl_, got));
      }
      ERR_clear_error();
      return false;
    }
    buffer += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool Peer::ReadFrame(WireMessagePtr* message) {
  FrameReader reader;
  bool complete = false;
  while (!complete) {
    uint8_t byte = 0;
    if (!ReadFully(&byte, 1)) {
      if (reader.prefixCount() > 0) log_.Line(who_ + ": connection ended inside a frame");
      return false;
    }
    if (!reader.AddPrefixByte(byte, &complete) && !complete) {
      log_.Line(who_ + ": bad frame: length prefix longer than ten bytes; closing");
      return false;
    }
  }
  const int32_t length = reader.Remaining();
  // Checked before room is asked for, so an announced length cannot claim more than 16 << 20 =
  // 16777216 bytes. A negative length is logged as unsigned: -1 shows as 4294967295.
  if (length < 0 || length > MAX_FRAME_BYTES) {
    log_.Line(who_ + ": bad frame: announces " +
              std::to_string(static_cast<uint32_t>(reader.bodyLength())) +
              " bytes, more than the limit; closing");
    return false;
  }
  if (length > 0) {
    uint8_t* room = reader.BodySpace(length);
    if (room == nullptr || !ReadFully(room, static_cast<size_t>(length))) {
      log_.Line(who_ + ": connection ended inside a frame");
      return false;
    }
    reader.Commit(length);
  }
  *message = reader.TakeMessage();
  if (!*message) {
    log_.Line(who_ + ": bad frame: the body of " + std::to_string(length) +
              " bytes is not a message; closing");
    return false;
  }
  return true;
}

// The deadline is fixed on entry, so wake-ups and messages handled here do not lengthen the wait.
// It bounds the wait for input, not the reading of a frame once begun. With timeoutMs 0, or less
// than a whole millisecond left, posted work has run but IDLE is returned without a look at the
// socket.
Peer::Wait Peer::Next(WireMessagePtr* message, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ended_) {
    RunPosted();
    if (ended_) break;
    int waitMs = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Wait::IDLE;
      waitMs = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Bytes OpenSSL has already decrypted are invisible to poll, which could sleep although a
    // message is at hand; in that case the read goes ahead at once.
    if (SSL_pending(ssl_) == 0) {
      const int ready = poll(fds, 2, waitMs);
      if (ready < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        // Reading sets the counter back to zero; otherwise the following polls would return at
        // once. The work itself runs at the top of the loop.
        uint64_t count = 0;
        (void)!read(wakeFd_, &count, sizeof count);
      }
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    }
    WireMessagePtr received;
    if (!ReadFrame(&received)) break;
    DeriveMessageType(*received);
    log_.Message(who_, /*incoming=*/true, *received);
    // The count includes the log copies and timestamps that the caller does not get to see.
    if (faults_.DropAfter(++received_)) {
      log_.Line(who_ + ": fault: dropping the connection after " + std::to_string(received_) +
                " messages");
      break;
    }
    if (received->has_log()) continue;
    if (received->message_type() == bqprotomsg::MSG_TIMESTAMP) {
      // The client's request comes back as the response, so that it can time the round trip;
      // its echo of our own request needs nothing more.
      if (received->timestamp().request_type() == bqprotomsg::Timestamp::REQUEST) {
        WireMessage reply(*received);
        reply.mutable_timestamp()->set_request_type(bqprotomsg::Timestamp::RESPONSE);
        if (!Send(reply)) break;
      }
      continue;
    }
    *message = std::move(received);
    return Wait::MESSAGE;
  }
  ended_ = true;
  return Wait::CLOSED;
}

WireMessagePtr Peer::Next() {
  WireMessagePtr message;
  return Next(&message, -1) == Wait::MESSAGE ? std::move(message) : nullptr;
}

bool Peer::WriteRaw(const std::string& bytes) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  while (n > 0) {
    const int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    const int written = SSL_write(ssl_, data, chunk);
    if (written <= 0) {
      log_.Line(who_ + ": write failed: " + DescribeFailure(ssl_, written));
      // Makes the following Next return CLOSED, so a caller may ignore a failed write and let its
      // loop find out.
      ended_ = true;
      return false;
    }
    data += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

// Works on its own copy, so deriving the type leaves the caller's message alone. A message that
// cannot be framed gives false too, but does not end the connection.
bool Peer::Send(WireMessage message) {
  if (ended_) return false;
  DeriveMessageType(message);
  size_t size = 0;
  FrameBuffer frame = SerializeFrame(message, &size);
  if (!frame) {
    log_.Line(who_ + ": cannot frame " + DescribeMessage(message));
    return false;
  }
  log_.Message(who_, /*incoming=*/false, message);
  return WriteRaw(std::string(reinterpret_cast<const char*>(frame.get()), size));
}

void Peer::SendError(bqprotomsg::Error::ErrorCode code, const std::string& reason) {
  WireMessage error;
  error.mutable_error()->set_code(code);
  error.mutable_error()->set_reason(reason);
  Reply("error", error);
}

std::string Peer::TakeFault(const std::string& step) {
  const FaultConfig* fault = faults_.ForStep(step);
  if (fault == nullptr) return std::string();
  log_.Line(who_ + ": fault at step " + step + ": " + fault->action);
  return fault->action;
}

// Without a fault, or after a delay, the message goes out as usual. The other actions replace it
// and end the conversation: with an error, with silence, with malformed bytes written past the
// framing, or, for an action that matches none of these, with nothing.
bool Peer::Reply(const std::string& step, WireMessage message) {
  const FaultConfig* fault = faults_.ForStep(step);
  if (fault == nullptr) return Send(std::move(message));
  log_.Line(who_ + ": fault at step " + step + ": " + fault->action);
  if (fault->action == "delay") {
    // Sleeps on the connection's own thread, so reading and posted work wait as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
    return Send(std::move(message));
  }
  if (fault->action == "error") {
    WireMessage error;
    error.mutable_error()->set_code(static_cast<bqprotomsg::Error::ErrorCode>(fault->code));
    error.mutable_error()->set_reason("fault injected at " + step);
    // Goes through Send, not SendError, so that a fault of the "error" step is not applied on top.
    Send(error);
  } else if (fault->action == "silent") {
    // The client waits for an answer that never comes; keep reading until it gives up.
    WireMessagePtr ignored;
    while (Next(&ignored, -1) == Wait::MESSAGE) {
    }
  } else if (!MalformedFrame(fault->action).empty()) {
    WriteRaw(MalformedFrame(fault->action));
  }
  ended_ = true;
  return false;
}
