/*
 * Reads framed messages from one client until the reader returns null, and answers or prints each
 * one before it reads the next.
 */
#include "server/Conversation.h"

#include "net/FramedIO.h"
#include "proto/Trace.h"

void Conversation::Run() {
  while (WireMessagePtr message = ReadFramedMessage(stream_)) Handle(*message);
  out_ << "bqserver: client disconnected" << std::endl;
}

bool Conversation::Send(WireMessage& message) {
  DeriveMessageType(message);
  return WriteFramedMessage(stream_, message);
}

void Conversation::Handle(const WireMessage& message) {
  switch (message.message_type()) {
    case bqprotomsg::MSG_TIMESTAMP:
      // The client's request comes back as the response, so that it can time the round trip.
      if (message.timestamp().request_type() == bqprotomsg::Timestamp::REQUEST) {
        WireMessage reply(message);
        reply.mutable_timestamp()->set_request_type(bqprotomsg::Timestamp::RESPONSE);
        Send(reply);
      }
      // Breaks rather than returns, so that a timestamp also gets the "received" line below,
      // whether it was a request or a response; log messages return early and skip that line.
      break;
    case bqprotomsg::MSG_LOG:
      out_ << "bqserver: client log " << bqprotomsg::Log::Level_Name(message.log().level()) << ": "
           << message.log().message();
      // The client's text may already end in a newline; one is added only where it is missing.
      if (message.log().message().empty() || message.log().message().back() != '\n') out_ << "\n";
      out_.flush();
      return;
    default:
      break;
  }
  const std::string trace = TraceText(message);
  out_ << "bqserver: received " << (trace.empty() ? MessageTypeName(message) + "\n" : trace);
  out_.flush();
}
