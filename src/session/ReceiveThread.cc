// The receive thread: every message from the server to the dispatcher, in order.
#include <chrono>
#include <iostream>
#include <mutex>

#include "app/Main.h"
#include "media/MediaDispatch.h"
#include "session/ChannelThreads.h"
#include "transfer/Dispatcher.h"

namespace {

// The longest the thread holds back for the display backlog without looking again.
constexpr std::chrono::milliseconds BACKLOG_PAUSE{10};

// Waits until the display relay has brought the backlog down to the limit (it notifies
// displayDrained whenever it takes bytes off), the session stops, or the pause is over.
void WaitForDisplayBacklog(Main& main) {
  std::unique_lock<std::mutex> lock(main.displayMutex);
  main.displayDrained.wait_for(lock, BACKLOG_PAUSE, [&main] {
    return main.pendingDisplayBytes <= DISPLAY_BACKLOG_LIMIT_BYTES || main.stopFlag;
  });
}

}  // namespace

int SSLReceiveThreadProc(Main* main) {
  std::cout << "SSLReceiveThreadProc:" << std::endl;
  if (main == nullptr) {
    LOG_ERROR("SSLReceiveThread called with no parameters.  Aborting.");
    return 0;
  }
  LOG_DEBUG("SSLReceiveThreadProc Entering.");
  while (!main->stopFlag) {
    try {
      // Nothing is read while the backlog lasts, so the transport holds the server back.
      if (PendingDisplayBytes(*main) > DISPLAY_BACKLOG_LIMIT_BYTES) {
        WaitForDisplayBacklog(*main);
        continue;
      }
      WireMessagePtr message = main->channel ? main->channel->ReadMessage() : nullptr;
      if (!message) {
        LOG_INFO("SSL connection has disconnected, SSL receive thread exiting.");
        OnConnectionLost(*main);
        return 0;
      }
      TraceMessage(main->outgoingQueue, *message);
      ProcessIncomingMessage(*main, std::move(message));
    } catch (...) {
      LOG_INFO("Exception caught in SSLReceiveThreadProc.");
    }
  }
  LOG_DEBUG("SSLReceiveThreadProc Exiting.");
  main->RequestStop();
  return 0;
}
