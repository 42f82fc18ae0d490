#include "session/ChannelThreads.h"

#include <iostream>
#include <system_error>

bool ChannelThreads::StartChannelThreads(SecureChannel& channel) {
  if (sendThread_.joinable() || receiveThread_.joinable()) {
    LOG_ERROR("The channel threads of this run have been started already.");
    return true;
  }
  channel_ = &channel;
  // Display data may skip the queue when nothing waits in it; the wire lock keeps the order.
  run_.outgoingQueue.SetWriter([this](WireMessage& message) { return WriteOutgoing(message); });
  for (auto [thread, procedure] :
       {std::pair{&sendThread_, &ChannelThreads::SSLSendThreadProc},
        std::pair{&receiveThread_, &ChannelThreads::SSLReceiveThreadProc}}) {
    try {
      *thread = std::thread(procedure, this);
    } catch (const std::system_error& failure) {
      std::cout << "ERROR: pthread_create failed with code " << failure.code().value() << std::endl;
    }
  }
  return true;
}

void ChannelThreads::Join() {
  // After this no relay writes to the channel (a write under way ends first; the channel is
  // disconnected by now, so it fails at once).
  run_.outgoingQueue.SetWriter(nullptr);
  for (std::thread* thread : {&sendThread_, &receiveThread_}) {
    if (thread->joinable()) thread->join();
  }
}

void ChannelThreads::OnConnectionLost() {
  run_.SetError("Your connection to Brisolt was interrupted.", "Please try logging in again.",
                /*force=*/false, /*clientUpdated=*/false, 0);
  run_.RequestStop();
}

double HeartbeatSchedule::SecondsUntilDue(double nowSeconds) const {
  // A millisecond past the interval, so that the check after the wait finds it passed.
  const double left = start_ + interval_ - nowSeconds + 0.001;
  return left > 0 ? left : 0;
}
