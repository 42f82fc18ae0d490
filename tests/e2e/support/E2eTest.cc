/*
 * Gives each test its own service and client and checks that no process outlives them. The
 * constructor only lays out the folders, so a test can still change the service's configuration
 * before StartService writes it. StartRunningSession chains the steps: service, client, then the
 * wait for the session's number.
 */
#include "tests/e2e/support/E2eTest.h"

#include <sstream>

using std::chrono::seconds;

ServicePaths BuiltServicePaths() {
  return {BQSERVER_PATH, BQ_TEST_PKI_DIR, PLUGIN_DIR, BQCLI_PATH};
}

ClientPaths BuiltClientPaths() { return {BQCLI_PATH, SCRIPTED_MODULE_PATH, BQ_TEST_PKI_DIR}; }

E2eTest::E2eTest()
    : service_(std::make_unique<ServiceProcess>(BuiltServicePaths())),
      client_(std::make_unique<ClientInstall>(BuiltClientPaths())) {}

void E2eTest::TearDown() {
  // Has to come before the resets, because Seen reads through both pointers.
  if (HasFailure()) std::cerr << Seen();
  client_.reset();
  service_.reset();
  // Counted only now: destroying the two objects kills their processes, and whatever still lives
  // was left outside their process groups or could not be ended.
  const std::vector<std::string> left = LivingChildren();
  std::string names;
  for (const std::string& process : left) names += process + "\n";
  EXPECT_TRUE(left.empty()) << "processes left behind:\n" << names;
}

void E2eTest::StartService() {
  std::string error;
  ASSERT_TRUE(service_->Start(&error)) << error;
}

void E2eTest::StartClient(const std::string& script, const std::vector<std::string>& env,
                          long fileSizeLimit) {
  std::string error;
  ASSERT_TRUE(client_->Start(script, env, &error, fileSizeLimit)) << error;
}

void E2eTest::ExpectClientEnds(seconds timeout) {
  ASSERT_TRUE(client_->Wait(timeout))
      << "the client did not end within " << timeout.count() << " s";
  EXPECT_EQ(client_->process().exitStatus(), 0) << "signal " << client_->process().termSignal();
}

void E2eTest::StartRunningSession(const std::vector<std::string>& env,
                                  const std::string& moreScript) {
  StartService();
  StartClient("user: plain\n" + moreScript, env);
  // The wait gives 0 when no session was announced in time, so 0 is never stored in session_.
  const int number = service_->WaitForSession(1, seconds(60));
  ASSERT_NE(number, 0) << "no running session";
  session_ = std::to_string(number);
}

std::string E2eTest::Seen() const {
  std::ostringstream seen;
  seen << "--- client output ---\n"
       << client_->Output() << "--- GUI record ---\n"
       << client_->Record() << "--- service output ---\n"
       << service_->process().Output();
  return seen.str();
}
