#include "session/ChannelThreads.h"

#include <iostream>
#include <system_error>
#include <thread>

#include "app/Main.h"

bool StartChannelThreads(Main& main) {
  for (int (*procedure)(Main*) : {SSLSendThreadProc, SSLReceiveThreadProc}) {
    try {
      main.StartThread(std::thread(procedure, &main));
    } catch (const std::system_error& failure) {
      std::cout << "ERROR: pthread_create failed with code " << failure.code().value() << std::endl;
    }
  }
  return true;
}

void OnConnectionLost(Main& main) {
  main.SetError("Your connection to Brisolt was interrupted.", "Please try logging in again.",
                /*force=*/false, /*clientUpdated=*/false, 0);
  main.RequestStop();
}

double HeartbeatSchedule::SecondsUntilDue(double nowSeconds) const {
  // A millisecond past the interval, so that the check after the wait finds it passed.
  const double left = start_ + interval_ - nowSeconds + 0.001;
  return left > 0 ? left : 0;
}
