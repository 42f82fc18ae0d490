// Bad input and load: malformed frames end only their own connection, injected faults reach
// the client, and a silent client keeps nobody else waiting.
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "server/Faults.h"
#include "server/testing/ScriptedClient.h"

namespace {

using std::chrono::seconds;

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserConfig demo;
    demo.name = "demo";
    demo.oobRequired = true;
    demo.code = "246810";
    demo.devices.push_back({"+1 555 0100", {2}});
    service_.config().users = {demo};
    service_.dir().Write("client-files/bqcli", "the client executable");
  }

  // The whole launch conversation with the one-time code; true when a session was granted.
  bool FullLogin() {
    TempDir installed;
    ScriptedClient client;
    if (!client.Connect(service_.launchPort())) return false;
    client.Send(LauncherAuthFor("demo"));
    client.Send(MachineFactorsMessage());
    WireMessagePtr manifest = client.Read();
    if (!manifest || !manifest->has_manifest()) return false;
    if (!client.AnswerManifest(manifest->manifest(), installed.path())) return false;
    WireMessagePtr oob = client.Read();
    if (!oob || !oob->has_oob_required()) return false;
    WireMessage code;
    code.mutable_oob_code_entry()->set_code("246810");
    client.Send(code, /*derive=*/false);
    WireMessagePtr established = client.Read();
    return established && established->has_session_established();
  }

  TestService service_;
};

TEST_F(LoadTest, ServesTwentyClientsAtOnceWhileOneStaysSilent) {
  ASSERT_TRUE(service_.Start());
  ScriptedClient silent;  // connected and authenticated, then says nothing
  ASSERT_TRUE(silent.Connect(service_.launchPort()));
  std::vector<std::future<bool>> logins;
  for (int i = 0; i < 19; ++i)
    logins.push_back(std::async(std::launch::async, [this] { return FullLogin(); }));
  int served = 0;
  for (auto& login : logins) served += login.get() ? 1 : 0;
  EXPECT_EQ(served, 19);
}

TEST_F(LoadTest, ABadFrameEndsOnlyItsConnection) {
  ASSERT_TRUE(service_.Start());
  const std::pair<const char*, const char*> cases[] = {
      {"badLength", "length prefix longer than ten bytes"},
      {"badBody", "is not a message"},
      {"huge", "announces 2147483648 bytes"},
  };
  for (const auto& [action, line] : cases) {
    ScriptedClient bad;
    ASSERT_TRUE(bad.Connect(service_.launchPort()));
    ASSERT_TRUE(bad.SendRaw(MalformedFrame(action)));
    EXPECT_FALSE(bad.Read()) << action;  // the server closed it
    EXPECT_TRUE(service_.log().WaitForLine(line, seconds(10))) << action;
    EXPECT_TRUE(FullLogin()) << "after " << action;
  }
}

// A client that closes without a TLS close notification, as ours does, ends its connection
// the usual way: the log names no failure. Bytes that are not TLS do break it, and the log
// says why.
TEST_F(LoadTest, AClosedConnectionEndsQuietlyAndABrokenOneSaysWhy) {
  ASSERT_TRUE(service_.Start());
  {
    ScriptedClient closing;
    ASSERT_TRUE(closing.Connect(service_.launchPort()));
  }
  EXPECT_TRUE(service_.log().WaitForLine("launch 1: connection ended", seconds(10)));
  EXPECT_FALSE(service_.log().WaitForLine("read failed", seconds(0)));

  ScriptedClient broken;
  ASSERT_TRUE(broken.Connect(service_.launchPort()));
  ASSERT_TRUE(broken.SendOutsideTls(std::string(64, '\x17')));
  EXPECT_TRUE(service_.log().WaitForLine("launch 2: read failed: SSL error 1", seconds(10)));
}

TEST_F(LoadTest, InjectsTheConfiguredFaults) {
  struct Case {
    FaultConfig fault;
    // What the client sees where it waits for the manifest.
    bool closed;
    int errorCode;
  };
  const Case cases[] = {
      {{"launch", "manifest", "error", 4, 0, 0}, false, 4},
      {{"launch", "manifest", "drop", 0, 0, 0}, true, 0},
      {{"launch", "manifest", "huge", 0, 0, 0}, true, 0},
      {{"launch", "manifest", "truncated", 0, 0, 0}, true, 0},
      {{"launch", "", "dropAfter", 0, 0, 1}, true, 0},
  };
  for (const Case& c : cases) {
    TestService service;
    UserConfig plain;
    plain.name = "plain";
    service.config().users = {plain};
    service.config().faults = {c.fault};
    ASSERT_TRUE(service.Start());
    ScriptedClient client;
    ASSERT_TRUE(client.Connect(service.launchPort()));
    client.Send(LauncherAuthFor("plain"));
    client.Send(MachineFactorsMessage());
    WireMessagePtr reply = client.Read();
    if (c.closed) {
      EXPECT_FALSE(reply) << c.fault.action;
    } else {
      ASSERT_TRUE(reply && reply->has_error()) << c.fault.action;
      EXPECT_EQ(reply->error().code(), c.errorCode);
    }
  }
}

}  // namespace
