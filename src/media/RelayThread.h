// Starting a relay thread into the member that owns it.
#ifndef BQCLI_MEDIA_RELAY_THREAD_H_
#define BQCLI_MEDIA_RELAY_THREAD_H_

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "media/Console.h"

// Starts procedure as thread (which must not hold a running thread). A thread that cannot be
// made is reported on the console only; false then.
template <typename Procedure>
bool StartRelayThread(std::thread& thread, Procedure procedure) {
  try {
    thread = std::thread(std::move(procedure));
    return true;
  } catch (const std::system_error& e) {
    WriteConsoleLine("ERROR: pthread_create failed with code " + std::to_string(e.code().value()) +
                     "\n");
    return false;
  }
}

#endif  // BQCLI_MEDIA_RELAY_THREAD_H_
