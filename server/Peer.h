// One client connection of the stand-in service: framed messages over TLS, each one logged,
// with the configured faults applied to the replies.
#ifndef BQCLI_SERVER_PEER_H_
#define BQCLI_SERVER_PEER_H_

#include <openssl/ssl.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "proto/WireMessage.h"
#include "server/Faults.h"
#include "server/ServerLog.h"

// Every TLS call runs on the connection's own thread (the one that calls Next and Reply); other
// threads hand work over with Post and end the connection with Drop.
class Peer {
 public:
  // The longest frame a client may announce.
  static constexpr int32_t MAX_FRAME_BYTES = 16 << 20;

  // ssl and log must outlive the peer; who names the connection in the log ("launch 3").
  Peer(SSL* ssl, std::string who, ServerLog& log, Faults faults);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& who() const { return who_; }
  ServerLog& log() { return log_; }

  enum class Wait { MESSAGE, IDLE, CLOSED };
  // The next message of the conversation, waiting at most timeoutMs (-1: no limit) and running
  // posted work meanwhile. Timestamp requests are answered and log copies taken on the way;
  // CLOSED when the client has gone, sent a bad frame, or the connection was dropped.
  Wait Next(WireMessagePtr* message, int timeoutMs = -1);
  // Next without a time limit: the message, or null at the end.
  WireMessagePtr Next();

  // Writes message (its type derived); false when the connection has gone.
  bool Send(WireMessage message);
  // Sends the reply of a named step, with that step's fault applied. False when the
  // conversation must end (a fault ended it, or the connection has gone).
  bool Reply(const std::string& step, WireMessage message);
  // The action of the fault configured for step, logged as it is taken; empty when none is.
  std::string TakeFault(const std::string& step);

  // Sends an Error with code and reason (the "error" step, so its fault applies too).
  void SendError(bqprotomsg::Error::ErrorCode code, const std::string& reason);

  // Runs work on the connection's thread at its next wait. Safe on every thread.
  void Post(std::function<void()> work);
  // Ends the connection from any thread; the conversation sees CLOSED.
  void Drop();

 private:
  bool ReadFrame(WireMessagePtr* message);
  bool ReadFully(uint8_t* buffer, size_t n);
  bool WriteRaw(const std::string& bytes);
  void RunPosted();

  SSL* ssl_;  // not owned
  int fd_;
  int wakeFd_;  // eventfd: posted work waits
  const std::string who_;
  ServerLog& log_;
  const Faults faults_;
  int received_ = 0;
  bool ended_ = false;  // connection thread only
  std::mutex mutex_;    // guards posted_ and dropped_; any thread
  std::deque<std::function<void()>> posted_;
  bool dropped_ = false;
};

#endif  // BQCLI_SERVER_PEER_H_
