// Where the built client's launch server is, for tests that stand in for it.
#ifndef BQCLI_APP_TESTING_LAUNCH_PORT_H_
#define BQCLI_APP_TESTING_LAUNCH_PORT_H_

#include <cstdint>
#include <regex>
#include <string>

#include "BuildConfig.h"

// The launch host's port when it is on loopback (the client connects there), else 0.
inline uint16_t LoopbackLaunchPort() {
  std::smatch launch;
  const std::string launchHost = BQ_LAUNCH_HOST;
  if (!std::regex_match(launchHost, launch, std::regex("(localhost|127\\.0\\.0\\.1):(\\d+)"))) {
    return 0;
  }
  return static_cast<uint16_t>(std::stoi(launch[2]));
}

#endif  // BQCLI_APP_TESTING_LAUNCH_PORT_H_
