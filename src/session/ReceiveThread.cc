// The receive thread: every message from the server to the dispatcher, in order.
#include <chrono>
#include <iostream>
#include <mutex>

#include "session/ChannelThreads.h"

namespace {

// The longest the thread holds back for the display backlog without looking again.
constexpr std::chrono::milliseconds BACKLOG_PAUSE{10};

}  // namespace

int ChannelThreads::SSLReceiveThreadProc() {
  std::cout << "SSLReceiveThreadProc:" << std::endl;
  LOG_DEBUG("SSLReceiveThreadProc Entering.");
  while (!run_.stopFlag) {
    try {
      // Nothing is read while the backlog lasts, so the transport holds the server back.
      if (media_.PendingDisplayBytes() > DISPLAY_BACKLOG_LIMIT_BYTES) {
        media_.WaitForDisplayBacklog(DISPLAY_BACKLOG_LIMIT_BYTES, BACKLOG_PAUSE);
        continue;
      }
      WireMessagePtr message = channel_->ReadMessage();
      if (!message) {
        LOG_INFO("SSL connection has disconnected, SSL receive thread exiting.");
        OnConnectionLost();
        return 0;
      }
      TraceMessage(run_.outgoingQueue, *message);
      dispatcher_.ProcessIncomingMessage(std::move(message));
    } catch (...) {
      LOG_INFO("Exception caught in SSLReceiveThreadProc.");
    }
  }
  LOG_DEBUG("SSLReceiveThreadProc Exiting.");
  run_.RequestStop();
  return 0;
}
