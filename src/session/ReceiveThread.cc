// The receive thread: every message from the server to the dispatcher, in order.
#include <chrono>
#include <exception>
#include <iostream>
#include <mutex>

#include "log/ConsoleGate.h"
#include "session/ChannelThreads.h"

namespace {

// The longest the thread holds back for the display backlog without looking again.
constexpr std::chrono::milliseconds BACKLOG_PAUSE{10};

// The text of the exception being handled, for its log line.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

WireMessagePtr ReadChannelMessage(SecureChannel& channel) { return channel.ReadMessage(); }

int ChannelThreads::SSLReceiveThreadProc() {
  ConsoleCopyGate().Write("SSLReceiveThreadProc:\n", /*flush=*/true);
  LOG_DEBUG("SSLReceiveThreadProc Entering.");
  while (!run_.stopFlag) {
    WireMessagePtr message;
    try {
      // Nothing is read while the backlog lasts, so the transport holds the server back.
      if (media_.PendingDisplayBytes() > displayBacklogLimit) {
        media_.WaitForDisplayBacklog(displayBacklogLimit, BACKLOG_PAUSE);
        continue;
      }
      message = readMessage(*channel_);
    } catch (...) {
      // Part of a frame may have been read: the next read would start inside it.
      LOG_ERROR("Exception caught in SSLReceiveThreadProc while reading a message ("
                << CurrentExceptionText() << "); the connection is given up.");
      OnConnectionLost();
      return 0;
    }
    if (!message) {
      LOG_INFO("SSL connection has disconnected, SSL receive thread exiting.");
      // Our own disconnect at the end of the session is no lost connection.
      if (channel_->DisconnectRequested()) {
        run_.RequestStop();
      } else {
        OnConnectionLost();
      }
      return 0;
    }
    try {
      TraceMessage(run_.outgoingQueue, *message);
      dispatcher_.ProcessIncomingMessage(std::move(message));
    } catch (...) {
      // The message was read whole: the stream is still at a frame boundary.
      LOG_INFO("Exception caught in SSLReceiveThreadProc.");
    }
  }
  LOG_DEBUG("SSLReceiveThreadProc Exiting.");
  run_.RequestStop();
  return 0;
}
