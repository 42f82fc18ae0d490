/*
 * Checks what the launch server's answers leave in a LoginState and in the log. Two tests run
 * tables of hosts and grants, with a new run, state and log capture per row so that no row sees
 * another's lines. The third builds a single one-time-code offer that combines the special cases.
 */
#include "launcher/SessionGrant.h"

#include <gtest/gtest.h>

#include "log/testing/LogCapture.h"
#include "run/RunContext.h"

namespace {

// The two hosts with two marks show that the order of the marks table decides. In one of them the
// winning mark comes first in the host, in the other last.
TEST(SetServerEnvironment, FirstMarkWins) {
  struct Case {
    const char* host;
    int32_t before;
    int32_t after;
    const char* line;
  } cases[] = {
      {"app.eng.brisolt.test", 1, 2, "development"},
      {"app.qa.brisolt.test", 1, 3, "quality assurance"},
      {"app.stage.brisolt.test", 1, 4, "staging"},
      {"a.qa.b.stage.c", 1, 3, "quality assurance"},
      {"a.stage.b.eng.c", 1, 2, "development"},
      {"qa.brisolt.test", 1, 1, "production"},  // no dot before it
      {"localhost", 3, 3, "production"},        // no mark leaves it as it was
  };
  for (const Case& c : cases) {
    LogCapture capture;
    RunContext run;
    LoginState state;
    // The starting value matters for the rows without a mark: 3 must stay 3 for "localhost",
    // although the log line says production.
    state.serverEnvironment = c.before;
    SetServerEnvironment(run, state, c.host);
    EXPECT_EQ(state.serverEnvironment, c.after) << c.host;
    EXPECT_TRUE(
        capture.Contains(std::string(" INFO: Application server environment is ") + c.line + ".\n"))
        << c.host;
  }
}

// The rows cover a plain grant, a port above 16 bits (70000 is stored as 4464), an override and an
// empty host. In the override row the environment is 3, from the ".qa." of the replacing host, not
// 2 from the server's.
TEST(AcceptSession, StoresTheGrantWithOverrideAndCutPort) {
  struct Case {
    const char* host;
    int32_t port;
    const char* overrideHost;
    const char* sessionHost;
    uint16_t sessionPort;
    int32_t environment;
    const char* overrideLine;  // empty: none
  } cases[] = {
      {"s1.eng.brisolt.test", 47445, "", "s1.eng.brisolt.test", 47445, 2, ""},
      {"s1.brisolt.test", 70000, "", "s1.brisolt.test", 4464, 1, ""},
      {"s1.eng.brisolt.test", 443, "s2.qa.brisolt.test", "s2.qa.brisolt.test", 443, 3,
       " INFO: Command line override: Instead connecting to s2.qa.brisolt.test port 443\n"},
      {"", 47445, "", "", 47445, 1, ""},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    RunContext run;
    LoginState state;
    bqprotomsg::SessionEstablished established;
    established.set_session_id("secret-session-id");
    established.set_connect_host(c.host);
    established.set_connect_port(c.port);
    EXPECT_TRUE(AcceptSession(run, state, established, c.overrideHost));
    EXPECT_EQ(state.sessionId, "secret-session-id");
    EXPECT_EQ(state.sessionHost, c.sessionHost) << c.host;
    EXPECT_EQ(state.sessionPort, c.sessionPort) << c.host;
    EXPECT_EQ(state.serverEnvironment, c.environment) << c.host;
    // Expects the server's host even in the override row, since this line is logged before the
    // override is applied.
    EXPECT_TRUE(capture.Contains(std::string(" INFO: Server says we should connect to ") + c.host +
                                 " port " + std::to_string(c.sessionPort) + "\n"))
        << c.host;
    if (*c.overrideLine) {
      EXPECT_TRUE(capture.Contains(c.overrideLine)) << c.host;
    } else {
      // Without an override the second line must be missing altogether.
      EXPECT_FALSE(capture.Contains("Command line override")) << c.host;
    }
    // Guards the rule that the session id stays out of the log.
    EXPECT_FALSE(capture.Contains("secret-session-id"));
  }
}

TEST(HandleOobRequired, OffersAndDeviceLists) {
  LogCapture capture;
  RunContext run;
  LoginState state;
  // Must be gone afterwards, which shows that the list is emptied and not just extended.
  state.voiceDevices = {"stale"};
  bqprotomsg::OOBRequired oob;
  auto* both = oob.add_devices();
  both->set_name("+1 555 0100");
  both->add_capabilities(bqprotomsg::OOBCAP_VOICE);
  both->add_capabilities(bqprotomsg::OOBCAP_SMS);
  auto* twice = oob.add_devices();
  twice->set_name("desk");
  // The repeated capability is kept on purpose in the expected list, where "desk" appears twice.
  twice->add_capabilities(bqprotomsg::OOBCAP_VOICE);
  twice->add_capabilities(bqprotomsg::OOBCAP_VOICE);
  auto* app = oob.add_devices();
  app->set_name("Demo phone");
  app->add_capabilities(bqprotomsg::OOBCAP_APP);
  // Falls to the default branch and must change nothing.
  app->add_capabilities(bqprotomsg::OOBCAP_NONE);
  EXPECT_TRUE(HandleOobRequired(run, state, oob));
  EXPECT_TRUE(state.oobRequired);
  EXPECT_TRUE(state.oobVoice);
  EXPECT_TRUE(state.oobSms);
  EXPECT_TRUE(state.oobApp);
  // Order follows the message, and the app device is in neither list.
  EXPECT_EQ(state.voiceDevices, (std::vector<std::string>{"+1 555 0100", "desk", "desk"}));
  EXPECT_EQ(state.smsDevices, (std::vector<std::string>{"+1 555 0100"}));
  EXPECT_TRUE(capture.Contains(" INFO: Server says out of band is required.\n"));
  EXPECT_TRUE(capture.Contains(" INFO: Voice OOB is enabled.\n"));
  EXPECT_TRUE(capture.Contains(" INFO: Text OOB is enabled.\n"));
  EXPECT_TRUE(capture.Contains(" INFO: Smartphone OOB is enabled\n"));
}

}  // namespace
