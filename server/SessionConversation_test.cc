// The session conversation and the running session, played by a scripted client over real TLS
// and steered through the operator console's commands.
#include "server/SessionConversation.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "net/testing/TempDir.h"
#include "server/Console.h"
#include "server/FileManifest.h"
#include "server/RunningSession.h"
#include "server/testing/ScriptedClient.h"

namespace {

using std::chrono::seconds;

// Gives each test a service with matching client files and an installed client folder to connect
// from. The service is not started here, so a test can first change the configuration. The helpers
// follow the real order: Login gets an id, Authorize presents it, and Handshake carries on from
// the reply to Authorize.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserConfig plain;
    plain.name = "plain";
    service_.config().users = {plain};
    // The order matters: ManifestVerified lists the plug-ins as configured, and the tests check
    // them by index.
    service_.config().plugins = {{16, "libbqdisplay.so"}, {13, "libbqaudio.so"}};
    // The echo display sends display data back, which the running-session test relies on.
    service_.config().displays = {{0, "echo"}};
    service_.dir().Write("client-files/bqcli", "the client executable");
    service_.config().clientExecutable = service_.dir().Path("client-files/bqcli");
    service_.dir().Write("plugins/libbqdisplay.so", "display plug-in");
    service_.dir().Write("plugins/libbqaudio.so", "audio plug-in");
    // The same content as the configured clientExecutable, so the seeded digests agree unless a
    // test changes one of the files.
    installed_.Write("bqcli", "the client executable");
    std::filesystem::create_directories(installed_.Path("plugins"));
    // One plug-in is outdated and libbqaudio.so is absent, so the manifest exchange has both a
    // file to replace and a file to add.
    installed_.Write("plugins/libbqdisplay.so", "an old display plug-in");
  }

  // A session id from a login at the launch server.
  std::string Login() {
    // Returns an empty string on any failure, because the fatal gtest assertions cannot be used in
    // a function that returns a value. If the last reply is some other message, reading its absent
    // session_established also gives an empty id.
    ScriptedClient launch;
    if (!launch.Connect(service_.launchPort())) return "";
    launch.Send(LauncherAuthFor("plain"));
    launch.Send(MachineFactorsMessage());
    WireMessagePtr manifest = launch.Read();
    if (!manifest || !launch.AnswerManifest(manifest->manifest(), installed_.path())) return "";
    WireMessagePtr established = launch.Read();
    return established ? established->session_established().session_id() : "";
  }

  // Returns the server's first answer, which may be an error, an upgrade or a signature request;
  // the caller decides which one it expects. Null means that no connection was made or that it
  // ended without an answer.
  WireMessagePtr Authorize(ScriptedClient& client, const std::string& sessionId) {
    if (!client.Connect(service_.sessionPort())) return nullptr;
    WireMessage auth;
    auto* a = auth.mutable_client_version_auth();
    a->set_protocol_version(1);
    a->set_client_version(9999);
    a->set_architecture(bqprotomsg::ARCH_I386);
    a->set_os(bqprotomsg::OS_LINUX);
    a->set_os_version_major(5);
    a->set_os_version_minor(10);
    a->set_session_id(sessionId);
    client.Send(auth);
    return client.Read();
  }

  // The handshake after a "current" authorisation, up to the ManifestVerified.
  WireMessagePtr Handshake(ScriptedClient& client, const WireMessage& check) {
    // Computes the digest with the server's own function over the installed copy, so only a
    // difference in file content can cause a mismatch.
    std::string digest;
    SeededFileHash(installed_.Path("bqcli"),
                   check.auth_accepted_client_check().client_current().hash_seed(), &digest);
    WireMessage signature;
    signature.mutable_client_signature()->set_client_signature(digest);
    client.Send(signature);
    WireMessagePtr valid = client.Read();
    // An unexpected reply is handed back as it is, so a test can look at the error that stopped
    // the handshake.
    if (!valid || !valid->has_client_signature_valid()) return valid;
    WireMessage capabilities;
    capabilities.mutable_client_capabilities()->add_capabilities(bqprotomsg::CAP_DISPLAY_RDP);
    client.Send(capabilities);
    client.Send(MachineFactorsMessage());
    WireMessagePtr manifest = client.Read();
    if (!manifest || !manifest->has_manifest()) return manifest;
    // Session plug-ins live in the plugins subfolder, while Login answers the launch manifest from
    // the top of the installed folder.
    return client.AnswerManifest(manifest->manifest(), installed_.Path("plugins"));
  }

  // The next message of a type the test waits for, passing over audio, display and timestamps.
  WireMessagePtr ReadUntil(ScriptedClient& client, bool (WireMessage::*has)() const) {
    // Messages passed over are lost, so tests must wait for messages in the order the server sends
    // them. The loop ends with null when the connection does.
    while (WireMessagePtr message = client.Read()) {
      if ((message.get()->*has)()) return message;
    }
    return nullptr;
  }

  TestService service_;
  TempDir installed_;
};

// No login takes place, so the id cannot be in the issued list.
TEST_F(SessionTest, RefusesAnUnknownSessionId) {
  ASSERT_TRUE(service_.Start());
  ScriptedClient client;
  WireMessagePtr reply = Authorize(client, "not-issued");
  ASSERT_TRUE(reply && reply->has_error());
  EXPECT_EQ(reply->error().code(), bqprotomsg::Error::FAILED_AUTH);
}

// One upgrade is configured: the first connection gets it, and the second, with the same id, gets
// the signature request instead. The first client stays connected meanwhile, so this also needs
// the server to serve both at once.
TEST_F(SessionTest, OrdersTheUpgradeTheConfiguredNumberOfTimes) {
  service_.dir().Write("new-bqcli", "the newer client");
  service_.config().upgradeFile = service_.dir().Path("new-bqcli");
  service_.config().upgradeTimes = 1;
  ASSERT_TRUE(service_.Start());
  const std::string id = Login();
  ASSERT_FALSE(id.empty());
  ScriptedClient first;
  WireMessagePtr upgrade = Authorize(first, id);
  ASSERT_TRUE(upgrade && upgrade->auth_accepted_client_check().has_client_upgrade());
  EXPECT_EQ(upgrade->auth_accepted_client_check().client_upgrade().client_code(),
            "the newer client");
  ScriptedClient second;
  WireMessagePtr current = Authorize(second, id);
  ASSERT_TRUE(current && current->auth_accepted_client_check().has_client_current());
  // The seed is the 32 random bytes that CheckSignature draws.
  EXPECT_EQ(current->auth_accepted_client_check().client_current().hash_seed().size(), 32u);
}

TEST_F(SessionTest, RefusesAClientWhoseSignatureDiffers) {
  ASSERT_TRUE(service_.Start());
  const std::string id = Login();
  // Changed only after the login, which answers a manifest from the same folder and should still
  // see the matching file.
  installed_.Write("bqcli", "a changed client");
  ScriptedClient client;
  WireMessagePtr check = Authorize(client, id);
  ASSERT_TRUE(check && check->has_auth_accepted_client_check());
  // Handshake signs the changed file and returns at the first reply, which is the error and not
  // ClientSignatureValid.
  WireMessagePtr reply = Handshake(client, *check);
  ASSERT_TRUE(reply && reply->has_error());
  EXPECT_EQ(reply->error().code(), bqprotomsg::Error::CLIENT_CORRUPT);
}

// Follows one session from plug-in repair through audio, display, a download, an upload and the
// console commands to its end. The parts build on each other: transfer numbers run on from the
// download to the upload, and every wait consumes the messages before it.
TEST_F(SessionTest, RepairsPluginsThenRunsTheSessionAndItsTransfers) {
  service_.config().audio = "tone:440";
  service_.dir().Write("downloads/report.txt", std::string(20000, 'r'));
  ASSERT_TRUE(service_.Start());
  ScriptedClient client;
  WireMessagePtr check = Authorize(client, Login());
  ASSERT_TRUE(check && check->has_auth_accepted_client_check());
  WireMessagePtr verified = Handshake(client, *check);
  ASSERT_TRUE(verified && verified->has_manifest_verified())
      << (verified ? verified->DebugString() : "");
  ASSERT_EQ(verified->manifest_verified().plugins_size(), 2);
  EXPECT_EQ(verified->manifest_verified().plugins(0).capability_type(),
            bqprotomsg::CAP_DISPLAY_RDP);
  EXPECT_EQ(verified->manifest_verified().plugins(0).filename(), "libbqdisplay.so");
  EXPECT_EQ(verified->manifest_verified().plugins(1).capability_type(), bqprotomsg::CAP_AUDIO);
  // Reads the file back from disk to show that the outdated copy was replaced by the server's
  // version.
  std::ifstream repaired(installed_.Path("plugins/libbqdisplay.so"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(repaired), {}), "display plug-in");

  EXPECT_TRUE(ReadUntil(client, &WireMessage::has_visibility_notify));
  EXPECT_TRUE(ReadUntil(client, &WireMessage::has_app_authenticated));
  WireMessagePtr audio = ReadUntil(client, &WireMessage::has_audio);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->audio().audio_data().size(), 3528u);

  WireMessage display;
  display.mutable_display()->set_display_data("frame from the plug-in");
  client.Send(display);
  WireMessagePtr echoed = ReadUntil(client, &WireMessage::has_display);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->display().display_data(), "frame from the plug-in");

  // The console names the session by its connection number.
  ASSERT_EQ(service_.state().Sessions().size(), 1u);
  // Asked for rather than assumed, because the launch connection in Login has already taken a
  // number from the shared counter.
  const std::string n = std::to_string(service_.state().Sessions()[0]->number());
  ServiceState& state = service_.state();

  EXPECT_EQ(ExecuteConsoleCommand(state, "bogus " + n), "error: unknown command bogus (try help)");
  // A path that leads out of the downloads folder is answered like a missing file, and it uses up
  // no transfer number: the next download is still 1.
  EXPECT_EQ(ExecuteConsoleCommand(state, "download " + n + " ../etc/passwd"),
            "error: no file ../etc/passwd in the downloads folder");
  EXPECT_EQ(ExecuteConsoleCommand(state, "download " + n + " report.txt"), "ok download 1 offered");
  WireMessagePtr offer = ReadUntil(client, &WireMessage::has_file_destination_begin);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->file_destination_begin().suggested_name(), "report.txt");
  WireMessage done;
  // The client answers with the id from the offer and a name of its own, and the server must
  // repeat that name in FileTransferBegin.
  done.mutable_file_destination_done()->set_transfer_id(1);
  done.mutable_file_destination_done()->set_name("/home/user/chosen.txt");
  done.mutable_file_destination_done()->set_proceed(true);
  client.Send(done);
  WireMessagePtr begin = ReadUntil(client, &WireMessage::has_file_transfer_begin);
  ASSERT_TRUE(begin);
  EXPECT_EQ(begin->file_transfer_begin().name(), "/home/user/chosen.txt");
  EXPECT_EQ(begin->file_transfer_begin().length(), 20000u);
  size_t received = 0;
  WireMessagePtr message;
  // Counts the payload over however many chunks arrive, until the end message or the end of the
  // connection.
  while ((message = client.Read()) && !message->has_file_transfer_end()) {
    if (message->has_file_chunk()) received += message->file_chunk().data().size();
  }
  EXPECT_EQ(received, 20000u);

  // Uploads and downloads share one numbering, so this transfer is 2.
  EXPECT_EQ(ExecuteConsoleCommand(state, "upload " + n + " *.pdf"), "ok upload 2 requested");
  WireMessagePtr source = ReadUntil(client, &WireMessage::has_file_source_begin);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->file_source_begin().type_filter(), "*.pdf");
  WireMessage chosen;
  chosen.mutable_file_source_done()->set_transfer_id(2);
  // The path climbs out of its folder on purpose. The stored file must still be 2-notes.pdf in the
  // uploads folder, made of the transfer number and the last part of the name.
  chosen.mutable_file_source_done()->set_name("/home/user/../../secret/notes.pdf");
  chosen.mutable_file_source_done()->set_proceed(true);
  client.Send(chosen);
  ASSERT_TRUE(ReadUntil(client, &WireMessage::has_start_sending_file));
  WireMessage upBegin;
  upBegin.mutable_file_transfer_begin()->set_transfer_id(2);
  upBegin.mutable_file_transfer_begin()->set_name("/home/user/notes.pdf");
  upBegin.mutable_file_transfer_begin()->set_length(2500);
  upBegin.mutable_file_transfer_begin()->set_compression(bqprotomsg::COMP_NONE);
  client.Send(upBegin);
  // Three chunks of 1024, 1024 and 452 bytes add up to the 2500 announced above.
  for (uint32_t sequence = 0; sequence < 3; ++sequence) {
    WireMessage chunk;
    chunk.mutable_file_chunk()->set_transfer_id(2);
    chunk.mutable_file_chunk()->set_sequence(sequence);
    chunk.mutable_file_chunk()->set_data(std::string(sequence < 2 ? 1024 : 452, 'u'));
    client.Send(chunk);
  }
  WireMessage upEnd;
  upEnd.mutable_file_transfer_end()->set_transfer_id(2);
  client.Send(upEnd);
  // The client waits for no reply to an upload, so the log line is the sign that the server has
  // finished the file; checking its size earlier could race with the writing.
  EXPECT_TRUE(service_.log().WaitForLine("upload 2 stored as " +
                                             service_.dir().Path("uploads/2-notes.pdf") +
                                             ": 2500 bytes, as announced",
                                         seconds(10)));
  EXPECT_EQ(std::filesystem::file_size(service_.dir().Path("uploads/2-notes.pdf")), 2500u);

  EXPECT_EQ(ExecuteConsoleCommand(state, "display " + n + " 3"), "ok display 3 opened");
  WireMessagePtr ready = ReadUntil(client, &WireMessage::has_display_ready);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->display_ready().display_index(), 3);
  EXPECT_EQ(ExecuteConsoleCommand(state, "advisory " + n + " 2 hello"), "ok advisory 2 sent");
  WireMessagePtr advisory = ReadUntil(client, &WireMessage::has_advisory);
  ASSERT_TRUE(advisory);
  EXPECT_EQ(advisory->advisory().reason(), "hello");
  // An unknown code is refused at the console with an error answer.
  EXPECT_EQ(ExecuteConsoleCommand(state, "error " + n + " 999"), "error: no error code 999");
  // close only sends the message. The session stays registered, which is why drop can still find
  // it below.
  EXPECT_EQ(ExecuteConsoleCommand(state, "close " + n + " 0 bye"), "ok close sent");
  WireMessagePtr close = ReadUntil(client, &WireMessage::has_close_connection);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->close_connection().reason(), "bye");
  EXPECT_EQ(ExecuteConsoleCommand(state, "drop " + n), "ok dropped");
  EXPECT_FALSE(ReadUntil(client, &WireMessage::has_close_connection));  // the connection ends
  // Service writes this line after ServeSession has returned, so the session is already removed
  // and the second drop must fail. Without the wait, the two threads would race.
  EXPECT_TRUE(service_.log().WaitForLine("session " + n + ": connection ended", seconds(10)));
  EXPECT_EQ(ExecuteConsoleCommand(state, "drop " + n), "error: no running session " + n);
}

}  // namespace

namespace {

// A fault at the middle of a download ends the connection with the file half sent.
TEST_F(SessionTest, ADownloadCutShortInTheMiddle) {
  // The fault names the session listener, so the login over the launch listener is not affected.
  service_.config().faults = {{"session", "downloadMiddle", "drop", 0, 0, 0}};
  service_.dir().Write("downloads/report.txt", std::string(20000, 'r'));
  ASSERT_TRUE(service_.Start());
  ScriptedClient client;
  WireMessagePtr check = Authorize(client, Login());
  ASSERT_TRUE(check && check->has_auth_accepted_client_check());
  ASSERT_TRUE(Handshake(client, *check));
  // ManifestVerified goes out before the session is registered. Waiting for a later message keeps
  // Sessions()[0] from reading an empty list.
  ASSERT_TRUE(ReadUntil(client, &WireMessage::has_app_authenticated));
  const std::string n = std::to_string(service_.state().Sessions()[0]->number());
  EXPECT_EQ(ExecuteConsoleCommand(service_.state(), "download " + n + " report.txt"),
            "ok download 1 offered");
  ASSERT_TRUE(ReadUntil(client, &WireMessage::has_file_destination_begin));
  WireMessage done;
  done.mutable_file_destination_done()->set_transfer_id(1);
  done.mutable_file_destination_done()->set_name("/home/user/chosen.txt");
  done.mutable_file_destination_done()->set_proceed(true);
  client.Send(done);
  size_t received = 0;
  bool ended = false;
  // Runs until Read returns null, so it depends on the fault really ending the connection.
  while (WireMessagePtr message = client.Read()) {
    if (message->has_file_chunk()) received += message->file_chunk().data().size();
    if (message->has_file_transfer_end()) ended = true;
  }
  // The middle of 20000 is 10000: 8192 bytes are still below it, and a second chunk of that size
  // would reach 16384.
  EXPECT_EQ(received, 8192u);  // the first chunk; the second would pass the middle
  EXPECT_FALSE(ended);
  EXPECT_TRUE(service_.log().WaitForLine("fault at step downloadMiddle: drop", seconds(10)));
}

}  // namespace
