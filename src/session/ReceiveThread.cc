// The receive thread: every message from the server to the dispatcher, in order.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "app/Main.h"
#include "media/MediaDispatch.h"
#include "session/ChannelThreads.h"
#include "transfer/Dispatcher.h"

namespace {

// While the display relay is behind, the thread looks again after a pause that starts short
// (the relay usually drains within microseconds) and grows to 10 ms (a stalled relay costs
// next to nothing).
class BacklogPause {
 public:
  void Wait() {
    std::this_thread::sleep_for(pause_);
    pause_ = std::min(pause_ * 2, LONGEST);
  }
  void Reset() { pause_ = SHORTEST; }

 private:
  static constexpr std::chrono::microseconds SHORTEST{20};
  static constexpr std::chrono::microseconds LONGEST{10000};
  std::chrono::microseconds pause_ = SHORTEST;
};

}  // namespace

int SSLReceiveThreadProc(Main* main) {
  std::cout << "SSLReceiveThreadProc:" << std::endl;
  if (main == nullptr) {
    LOG_ERROR("SSLReceiveThread called with no parameters.  Aborting.");
    return 0;
  }
  LOG_DEBUG("SSLReceiveThreadProc Entering.");
  BacklogPause pause;
  while (!main->stopFlag) {
    try {
      // Nothing is read while the backlog lasts, so the transport holds the server back.
      if (PendingDisplayBytes(*main) > DISPLAY_BACKLOG_LIMIT_BYTES) {
        pause.Wait();
        continue;
      }
      pause.Reset();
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
