// Test support: the stand-in service a login test runs in its own process on the build's
// launch port, with the test users and both of our plug-ins to repair.
#ifndef BQCLI_TESTS_E2E_LOGIN_SERVICE_H_
#define BQCLI_TESTS_E2E_LOGIN_SERVICE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "server/testing/LoginUsers.h"
#include "server/testing/ScriptedClient.h"

// The users (the locked one locked "for the test"), the launch port, and the built plug-ins
// (PLUGIN_DIR) in the service's plugins folder.
inline void ConfigureLoginService(TestService& service, uint16_t launchPort) {
  ServerConfig& config = service.config();
  config.users = LoginUsers("Locked for the test.");
  config.launchPort = launchPort;
  for (const char* plugin : {"libbqdisplay.so", "libbqaudio.so"}) {
    std::filesystem::copy_file(std::string(PLUGIN_DIR) + "/" + plugin,
                               service.dir().Path("plugins/") + plugin);
  }
  config.plugins = {{16, "libbqdisplay.so"}, {13, "libbqaudio.so"}};
}

// Starts the service, waiting up to a minute for the launch port when another program holds it.
inline ::testing::AssertionResult StartLoginService(TestService& service) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!service.Start()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure()
             << "port " << service.config().launchPort << " stays taken";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return ::testing::AssertionSuccess();
}

#endif  // BQCLI_TESTS_E2E_LOGIN_SERVICE_H_
