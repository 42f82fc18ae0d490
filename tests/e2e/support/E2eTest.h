// Test support: the base of the end-to-end tests. Each test has a fresh service folder and a
// fresh installation folder; whatever it started is killed at the end, and the end checks
// from /proc that no process of the test is left.
#ifndef BQCLI_TESTS_E2E_SUPPORT_E2E_TEST_H_
#define BQCLI_TESTS_E2E_SUPPORT_E2E_TEST_H_

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/e2e/support/ClientInstall.h"
#include "tests/e2e/support/ServiceProcess.h"

// The built programs, from the build (see tests/e2e/CMakeLists.txt).
ServicePaths BuiltServicePaths();
ClientPaths BuiltClientPaths();

// Names a parameterised test after its case's `name`.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& testCase) const {
    return testCase.param.name;
  }
};

class E2eTest : public ::testing::Test {
 protected:
  E2eTest();
  void TearDown() override;

  // Starts the service (after its configuration was changed) and fails the test when it does
  // not come up.
  void StartService();
  // Starts the client with script (and env); asserts it started.
  void StartClient(const std::string& script, const std::vector<std::string>& env = {},
                   long fileSizeLimit = -1);
  // Waits for the client to end by itself; asserts it did within timeout, with exit status 0.
  void ExpectClientEnds(std::chrono::seconds timeout = std::chrono::seconds(60));
  // Logs in as plain and waits until the session runs at the service (its number in session_).
  void StartRunningSession(const std::vector<std::string>& env = {},
                           const std::string& moreScript = "");
  // What the test run saw, for a failure message.
  std::string Seen() const;

  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<ClientInstall> client_;
  std::string session_;  // the console's number of the running session
};

#endif  // BQCLI_TESTS_E2E_SUPPORT_E2E_TEST_H_
