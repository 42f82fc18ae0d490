// What the stand-in server says to one connected client.
#ifndef BQCLI_SERVER_CONVERSATION_H_
#define BQCLI_SERVER_CONVERSATION_H_

#include <ostream>

#include "proto/WireMessage.h"
#include "server/SslStream.h"

// Serves one connection until the client goes away: answers timestamp requests, prints the
// client's log copies and a one-line account of every other message to `out`.
class Conversation {
 public:
  Conversation(SslStream& stream, std::ostream& out) : stream_(stream), out_(out) {}
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  void Run();
  // Sends one message to the client; false when the connection has gone.
  bool Send(WireMessage& message);

 private:
  void Handle(const WireMessage& message);

  SslStream& stream_;
  std::ostream& out_;
};

#endif  // BQCLI_SERVER_CONVERSATION_H_
