// The launch conversation, played by a scripted client over real TLS.
#include "server/LaunchConversation.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "net/testing/TempDir.h"
#include "server/testing/ScriptedClient.h"

namespace {

using std::chrono::seconds;

// Each test gets its own service and an empty client installation. The tests call Start
// themselves, so that they can change the configuration first.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserConfig demo;
    demo.name = "demo";
    demo.oobRequired = true;
    // A fixed code lets the tests enter it without reading a generated one from the log.
    demo.code = "246810";
    demo.devices.push_back({"+1 555 0100", {1, 2}});
    UserConfig plain;
    plain.name = "plain";
    UserConfig locked;
    locked.name = "locked";
    locked.locked = true;
    locked.lockReason = "Locked for the test.";
    service_.config().users = {demo, plain, locked};
    // Two attempts let one wrong code show the retry and a second one show the refusal.
    service_.config().oobAttempts = 2;
    service_.dir().Write("client-files/bqcli", "the client executable");
    service_.dir().Write("client-files/notes.txt", "release notes");
  }

  // Connects, logs user in and answers the manifest from installed/; the ManifestVerified.
  WireMessagePtr LoginUpToManifest(ScriptedClient& client, const std::string& user) {
    if (!client.Connect(service_.launchPort())) return nullptr;
    client.Send(LauncherAuthFor(user));
    client.Send(MachineFactorsMessage());
    WireMessagePtr manifest = client.Read();
    // Returns the unexpected message itself, such as an Error, so that the caller's check fails on
    // what really arrived.
    if (!manifest || !manifest->has_manifest()) return manifest;
    return client.AnswerManifest(manifest->manifest(), installed_.path());
  }

  WireMessage Code(const std::string& code) {
    WireMessage entry;
    entry.mutable_oob_code_entry()->set_code(code);
    return entry;
  }

  // Holds both the server's configuration and its client-files folder, which is the side the
  // client's copies are compared with.
  TestService service_;
  TempDir installed_;  // the client's installation
};

// Covers the three states of a client file in one login: intact, different and missing. Then it
// goes through a wrong and a right code to the granted session.
TEST_F(LaunchTest, RepairsClientFilesAndGrantsASessionAfterTheRightCode) {
  ASSERT_TRUE(service_.Start());
  installed_.Write("bqcli", "the client executable");  // intact
  installed_.Write("notes.txt", "old notes");          // differs; the third is missing
  // Written after Start and still offered, because the folder is listed anew for each
  // conversation. At 40000 bytes it also takes more than one 16384-byte block to hash.
  service_.dir().Write("client-files/extra.dat", std::string(40000, 'x'));

  ScriptedClient client;
  WireMessagePtr verified = LoginUpToManifest(client, "demo");
  ASSERT_TRUE(verified);
  ASSERT_TRUE(verified->has_manifest_verified()) << verified->DebugString();
  EXPECT_EQ(verified->manifest_verified().plugins_size(), 0);
  std::ifstream notes(installed_.Path("notes.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "release notes");
  EXPECT_EQ(std::filesystem::file_size(installed_.Path("extra.dat")), 40000u);
  // This line is logged only after the client's second report, so it shows that the hash of the
  // installed copy was compared and not just that the file was sent.
  EXPECT_TRUE(service_.log().WaitForLine("installed copy of extra.dat checks out", seconds(5)));
  EXPECT_TRUE(service_.log().WaitForLine("notes.txt differs from ours", seconds(5)));

  WireMessagePtr oob = client.Read();
  ASSERT_TRUE(oob && oob->has_oob_required());
  ASSERT_EQ(oob->oob_required().devices_size(), 1);
  EXPECT_EQ(oob->oob_required().devices(0).name(), "+1 555 0100");
  // One capability for each of the two kinds given to the device in SetUp.
  EXPECT_EQ(oob->oob_required().devices(0).capabilities_size(), 2);

  WireMessage select;
  select.mutable_oob_type_select()->set_oob_mode(bqprotomsg::OOBCAP_SMS);
  // With derive off, no message type is filled in; the server tells these answers apart by which
  // field is present. The choice itself gets no reply, so the next read belongs to the wrong code
  // that follows it.
  client.Send(select, /*derive=*/false);
  client.Send(Code("111111"), /*derive=*/false);
  WireMessagePtr again = client.Read();
  ASSERT_TRUE(again && again->has_oob_required());
  // The reason is set only on a retry, which tells this request from the first one.
  EXPECT_EQ(again->oob_required().oob_info().reason_code(),
            bqprotomsg::OOBRequired::OOBInfo::OOB_ERROR);

  client.Send(Code("246810"), /*derive=*/false);
  WireMessagePtr established = client.Read();
  ASSERT_TRUE(established && established->has_session_established());
  EXPECT_EQ(established->session_established().connect_host(), "localhost");
  // No port was configured in this test, so the client must be sent to the one the service really
  // listens on.
  EXPECT_EQ(established->session_established().connect_port(), service_.sessionPort());
  std::string user;
  // Looks the id up in the server's own state: it must be known there and belong to the user who
  // logged in, not merely be present in the reply.
  EXPECT_TRUE(
      service_.state().KnownSessionId(established->session_established().session_id(), &user));
  EXPECT_EQ(user, "demo");
  // The code and the session id never reach the log in the clear.
  EXPECT_TRUE(service_.log().WaitForLine("MSG_OOB_CODE_ENTRY oob_code_entry { code: \"********\" }",
                                         seconds(5)));
  // Nothing is expected to turn up, so a longer wait would only slow down a passing test.
  EXPECT_FALSE(service_.log().WaitForLine(established->session_established().session_id(),
                                          std::chrono::milliseconds(0)));
}

// Runs the cases one after another against the same service, each on a connection of its own, so a
// refusal must not disturb the next login.
TEST_F(LaunchTest, RefusesUsersAndCodesWithTheirErrors) {
  struct Case {
    const char* user;
    std::vector<std::string> codes;
    bqprotomsg::Error::ErrorCode expected;
  };
  const Case cases[] = {
      {"nobody", {}, bqprotomsg::Error::USER_NOT_FOUND},
      {"locked", {}, bqprotomsg::Error::USER_LOCKED},
      {"demo", {"1", "2"}, bqprotomsg::Error::OOB_TOOMANY},
  };
  ASSERT_TRUE(service_.Start());
  // Both files match the server's, so no transfers come between the manifest and the code request.
  installed_.Write("bqcli", "the client executable");
  installed_.Write("notes.txt", "release notes");
  for (const Case& c : cases) {
    ScriptedClient client;
    ASSERT_TRUE(client.Connect(service_.launchPort()));
    client.Send(LauncherAuthFor(c.user));
    WireMessagePtr reply;
    // Cases without codes are refused straight after LauncherAuth, before the server waits for
    // machine factors, so none are sent.
    if (c.codes.empty()) {
      reply = client.Read();
    } else {
      client.Send(MachineFactorsMessage());
      WireMessagePtr manifest = client.Read();
      ASSERT_TRUE(manifest && manifest->has_manifest());
      ASSERT_TRUE(client.AnswerManifest(manifest->manifest(), installed_.path()));
      for (const std::string& code : c.codes) {
        // For "demo", the first pass reads the initial request and sends "1", the second reads the
        // retry and sends "2". That reaches the limit of 2, so the read after the loop finds the
        // Error.
        reply = client.Read();  // OOBRequired, first or again
        ASSERT_TRUE(reply && reply->has_oob_required()) << c.user;
        client.Send(Code(code), /*derive=*/false);
      }
      reply = client.Read();
    }
    ASSERT_TRUE(reply) << c.user;
    ASSERT_TRUE(reply->has_error()) << c.user << ": " << reply->DebugString();
    EXPECT_EQ(reply->error().code(), c.expected) << c.user;
    if (c.expected == bqprotomsg::Error::USER_LOCKED) {
      EXPECT_EQ(reply->error().reason(), "Locked for the test.");
    }
  }
}

// The installation is empty, so both files from SetUp are sent, which gives the count of 2 in the
// log line. The user "plain" needs no code, so without the setting the next message would be the
// session.
TEST_F(LaunchTest, ClosesAfterReplacingFilesWhenConfiguredTo) {
  service_.config().closeAfterRepair = true;
  ASSERT_TRUE(service_.Start());
  ScriptedClient client;
  WireMessagePtr verified = LoginUpToManifest(client, "plain");
  ASSERT_TRUE(verified && verified->has_manifest_verified());
  EXPECT_FALSE(client.Read());  // closed instead of a session
  EXPECT_TRUE(service_.log().WaitForLine("replaced 2 client files; closing", seconds(5)));
}

// Sends the timestamp before LauncherAuth. Had it reached ServeLaunch as the first message, the
// reply would be a protocol Error instead of the echo.
TEST_F(LaunchTest, AnswersTimestampsAtAnyPoint) {
  ASSERT_TRUE(service_.Start());
  ScriptedClient client;
  ASSERT_TRUE(client.Connect(service_.launchPort()));
  WireMessage request;
  request.mutable_timestamp()->set_request_type(bqprotomsg::Timestamp::REQUEST);
  request.mutable_timestamp()->set_timestamp(1234567);
  ASSERT_TRUE(client.Send(request));
  WireMessagePtr reply = client.Read();
  ASSERT_TRUE(reply && reply->has_timestamp());
  EXPECT_EQ(reply->timestamp().request_type(), bqprotomsg::Timestamp::RESPONSE);
  // The client's own value must come back unchanged, since it is what the round trip is measured
  // from.
  EXPECT_EQ(reply->timestamp().timestamp(), 1234567u);
}

// Port 70000 does not fit in 16 bits; a narrowing on the way would turn it into 4464. The client
// here only reads the values and never connects to them.
TEST_F(LaunchTest, NamesTheConfiguredSessionHostAndPortAsTheyAre) {
  service_.config().sessionHost = "";
  service_.config().sessionPort = 70000;
  ASSERT_TRUE(service_.Start());
  ScriptedClient client;
  ASSERT_TRUE(LoginUpToManifest(client, "plain"));
  WireMessagePtr established = client.Read();
  ASSERT_TRUE(established && established->has_session_established());
  EXPECT_EQ(established->session_established().connect_host(), "");
  EXPECT_EQ(established->session_established().connect_port(), 70000);
}

}  // namespace
