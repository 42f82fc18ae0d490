// The session handshake of the client against the stand-in service (and, for replies the
// service never sends, a scripted peer), over real TLS, in fresh installation folders.
#include "session/Handshake.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "BuildConfig.h"
#include "app/Main.h"
#include "app/testing/RecordingGui.h"
#include "launcher/ServerErrors.h"
#include "log/testing/LogCapture.h"
#include "net/SecureChannel.h"
#include "net/TcpSocket.h"
#include "server/testing/ScriptedClient.h"
#include "session/testing/InstallFolder.h"
#include "session/testing/SessionPeer.h"
#include "session/testing/SessionService.h"

namespace {

// Text written as bqcli in a new client's folder. The service accepts this content and answers a
// different one with CLIENT_CORRUPT, so the signature tests depend on both sides starting from the
// same text.
constexpr const char* CLIENT = SERVICE_CLIENT_EXECUTABLE;

// One client with its installation folder, connected to a port on loopback.
class Client {
 public:
  // Prepares the folder and factors before a connection exists. The environment belongs to the
  // whole process, so a later Client overrides the values of an earlier one.
  Client() {
    factors.StoreTexts("mutable factors", "immutable factors");
    factors.SetCollected();
    folder.dir().Write("bqcli", CLIENT);
    // The last argument 1 overwrites the variable left by the previous client; without it, sound
    // would still go to that client's folder.
    setenv("BQ_AUDIO_SINK", ("file:" + folder.dir().Path("sound.pcm")).c_str(), 1);
    // No agent listens there: the display stays dark, which a session survives.
    setenv("BQ_DISPLAY_AGENT", "tcp:127.0.0.1:1", 1);
  }
  // Closes the connection while the socket and run are still alive, since members are destroyed
  // after this body. The channel is null when Connect was not called or its TCP step failed.
  ~Client() {
    if (channel) {
      channel->Disconnect();
      channel->Shutdown();
    }
  }

  // Opens TCP first, then TLS on top of it. If TCP fails the channel stays null; if TLS fails it
  // exists, and the destructor still disconnects it.
  bool Connect(uint16_t port) {
    socket = std::make_unique<TcpSocket>();
    if (!socket->Connect("127.0.0.1", port)) return false;
    channel = std::make_unique<SecureChannel>(TestDataDir());
    return channel->Connect(socket.get(), BQ_SERVICE_DOMAIN, /*useMachineCertificate=*/false,
                            "127.0.0.1");
  }
  // Dereferences the channel, so Connect must have succeeded first; the tests stop with
  // ASSERT_TRUE otherwise. Apart from the session id the request keeps its defaults, which is why
  // no invite code is sent.
  bool RunHandshake(const std::string& sessionId) {
    HandshakeRequest request;
    request.sessionId = sessionId;
    return handshake.ServerHandshake(*channel, request);
  }
  // Gives "" both when nothing is pending and when the pending error has an empty message. Tests
  // that need the difference ask run.error directly.
  std::string Pending() { return run.error.IsPending() ? run.error.Snapshot().message : ""; }

  // Declaration order matters from here on: run, factors and media must exist before handshake,
  // which takes references to them, and the folder is destroyed last.
  InstallFolder folder;
  RunContext run;
  MachineFactorStore factors;
  MediaRelays media{run};
  // The hook captures this, so a Client must stay at its address while its handshake can report an
  // error from the server.
  Handshake handshake{run, factors, media, HandshakeHooks{[this](const bqprotomsg::Error& error) {
                        HandleServerError(run, error);
                      }}};
  // Declared before channel, which is given a raw pointer to it: destruction runs in reverse, so
  // the channel goes first.
  std::unique_ptr<TcpSocket> socket;
  std::unique_ptr<SecureChannel> channel;
};

// Copies the built plug-ins into the client's folder, so that they need no repair. A test that
// wants an outdated plug-in must overwrite it after this call, or the copy would undo the change.
void InstallPlugins(const Client& client) {
  client.folder.dir().CopyIn(BQ_PLUGIN_DIR "/libbqdisplay.so", "plugins/libbqdisplay.so");
  client.folder.dir().CopyIn(BQ_PLUGIN_DIR "/libbqaudio.so", "plugins/libbqaudio.so");
}

TEST(HandshakeWithService, AuthorizationOutcomes) {
  // An empty pending or a zero code means that value is not compared. "dropped", for example,
  // expects false and its message but checks no code, while "server error" expects code 6 and
  // leaves the message open.
  const struct {
    std::string what;
    bool issuedId;
    std::vector<FaultConfig> faults;
    bool result;
    std::string pending;
    int code;
  } cases[] = {
      {"accepted", true, {}, true, "", 0},
      {"unknown session", false, {}, false, "", bqprotomsg::Error::FAILED_AUTH},
      {"server error", true, {{"session", "authAccepted", "error", 6}}, false, "", 6},
      {"dropped",
       true,
       {{"session", "authAccepted", "drop"}},
       false,
       "Connection failure getting authorization status.",
       0},
      {"malformed reply",
       true,
       {{"session", "authAccepted", "badBody"}},
       false,
       "Connection failure getting authorization status.",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestService service;
    PrepareSessionService(service);
    // Faults, like the other settings in these tests, are put in place before Start, so the first
    // connection already meets them.
    service.config().faults = c.faults;
    ASSERT_TRUE(service.Start());
    Client client;
    InstallPlugins(client);
    ASSERT_TRUE(client.Connect(service.sessionPort()));
    // The id comes from the running service's own state; "not-issued" never passed through it, so
    // authorization fails with FAILED_AUTH.
    const std::string id = c.issuedId ? service.state().IssueSessionId("plain") : "not-issued";
    EXPECT_EQ(client.RunHandshake(id), c.result);
    if (!c.pending.empty()) {
      EXPECT_EQ(client.Pending(), c.pending);
    }
    if (c.code != 0) {
      EXPECT_TRUE(client.run.error.IsPending());
      EXPECT_EQ(client.run.error.Snapshot().code, c.code);
    }
    // Success must also leave nothing pending. A plug-in replaced on the way would record the
    // "updated" error, unless verification of the manifest cleared it again.
    if (c.result) {
      EXPECT_FALSE(client.run.error.IsPending());
    }
  }
}

// The handshake returns false although the install succeeds: the user has to relaunch before a
// session can go on. It ends before plug-ins matter, so none are copied in.
TEST(HandshakeWithService, InstallsAnOrderedUpgradeAndAsksForARestart) {
  TestService service;
  PrepareSessionService(service);
  service.dir().Write("new-bqcli", "the newer client");
  service.config().upgradeFile = service.dir().Path("new-bqcli");
  service.config().upgradeTimes = 1;
  ASSERT_TRUE(service.Start());
  Client client;
  RecordingGui gui;
  client.run.gui = &gui;
  ASSERT_TRUE(client.Connect(service.sessionPort()));
  EXPECT_FALSE(client.RunHandshake(service.state().IssueSessionId("plain")));
  EXPECT_EQ(client.folder.Read("bqcli"), "the newer client");
  // The name has no extension: in "./bqcli" the last dot stands before the last slash, so
  // SiblingPath appends the suffix at the end and gives "./bqcli_prev".
  EXPECT_EQ(client.folder.Read("bqcli_prev"), CLIENT);
  struct stat info {};
  // The path is relative because the installer writes to "./"; the test folder has to be the
  // working directory.
  ASSERT_EQ(stat("./bqcli", &info), 0);
  // The mask 07777 drops the file type bits. The comparison can be exact under any umask, because
  // the installer sets the mode with fchmod.
  EXPECT_EQ(info.st_mode & 07777, 0744u);
  EXPECT_EQ(client.folder.TempFilesLeft(), "");
  const ErrorReport report = client.run.error.Snapshot();
  EXPECT_EQ(report.message, "The Brisolt client has been updated.");
  EXPECT_EQ(report.detail, "Please close and relaunch.");
  EXPECT_TRUE(report.clientUpdated);
  const std::vector<std::string> calls = gui.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "RestartRequired 1"), calls.end());
  EXPECT_NE(
      std::find(calls.begin(), calls.end(), "ProgressText Please close and restart Brisolt.\r\n"),
      calls.end());
}

TEST(HandshakeWithService, TheServiceJudgesTheClientSignature) {
  // For "missing" the code 0 means no comparison: the client fails before it has a signature to
  // send, so there is no verdict from the service, and the log line is checked instead.
  const struct {
    std::string what, installed;  // "" removes ./bqcli
    bool result;
    int code;
  } cases[] = {
      {"intact", CLIENT, true, 0},
      {"changed", "a changed client", false, bqprotomsg::Error::CLIENT_CORRUPT},
      {"missing", "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;  // outlives the service's threads
    TestService service;
    PrepareSessionService(service);
    ASSERT_TRUE(service.Start());
    Client client;
    InstallPlugins(client);
    // The constructor has already written the intact client, so the file is changed or removed
    // here, before the handshake computes its hash.
    if (c.installed.empty()) {
      client.folder.dir().Remove("bqcli");
    } else {
      client.folder.dir().Write("bqcli", c.installed);
    }
    ASSERT_TRUE(client.Connect(service.sessionPort()));
    EXPECT_EQ(client.RunHandshake(service.state().IssueSessionId("plain")), c.result);
    if (c.code != 0) {
      EXPECT_EQ(client.run.error.Snapshot().code, c.code);
    }
    if (c.installed.empty()) {
      EXPECT_TRUE(
          capture.Contains(" ERROR: Failed to generate file hash for client.  Aborting.\n"));
    }
  }
}

// Present, changed, missing and unlisted files: the changed and missing ones are replaced and
// their new digests checked by the service; then our plug-ins load.
TEST(HandshakeWithService, RepairsThePluginsAndLoadsThoseTheServiceNames) {
  LogCapture capture;  // outlives the service's threads
  TestService service;
  PrepareSessionService(service);
  service.dir().Write("plugins/extra/data.bin", "");  // a folder: not listed by the service
  service.dir().Write("plugins/missing.dat", "a file the client lacks");
  ASSERT_TRUE(service.Start());
  Client client;
  InstallPlugins(client);
  // Overwrites the good copy just installed, so its digest no longer matches. The display plug-in
  // is left alone and serves as the unchanged file.
  client.folder.dir().Write("plugins/libbqaudio.so", "an old audio plug-in");
  client.folder.dir().Write("plugins/unlisted.so", "not in the manifest");
  ASSERT_TRUE(client.Connect(service.sessionPort()));
  ASSERT_TRUE(client.RunHandshake(service.state().IssueSessionId("plain")));

  std::ifstream served(service.dir().Path("plugins/libbqaudio.so"), std::ios::binary);
  // Compared inside EXPECT_TRUE rather than EXPECT_EQ, so that a failure does not print two whole
  // binaries.
  EXPECT_TRUE(client.folder.Read("plugins/libbqaudio.so") ==
              std::string(std::istreambuf_iterator<char>(served), {}));
  // Here the last dot follows the last slash, so the suffix goes before the extension:
  // libbqaudio.so becomes libbqaudio_prev.so.
  EXPECT_EQ(client.folder.Read("plugins/libbqaudio_prev.so"), "an old audio plug-in");
  EXPECT_EQ(client.folder.Read("plugins/missing.dat"), "a file the client lacks");
  // The check for unauthorized files leaves an unlisted file where it is, with its content
  // unchanged.
  EXPECT_EQ(client.folder.Read("plugins/unlisted.so"), "not in the manifest");
  // Installing over an existing file leaves a _prev copy, so the absence of one shows that the
  // matching plug-in was not replaced.
  EXPECT_FALSE(std::filesystem::exists(client.folder.dir().Path("plugins/libbqdisplay_prev.so")));
  EXPECT_EQ(client.folder.TempFilesLeft(), "");
  // The service writes its log on its own threads and may still be checking the digest when the
  // handshake returns, hence the wait of up to ten seconds.
  EXPECT_TRUE(service.log().WaitForLine("installed copy of libbqaudio.so checks out",
                                        std::chrono::seconds(10)));
  EXPECT_TRUE(service.log().WaitForLine("installed copy of missing.dat checks out",
                                        std::chrono::seconds(10)));
  // The three are the two plug-ins and missing.dat; neither the service's extra folder nor the
  // client's unlisted.so is counted.
  EXPECT_TRUE(capture.Contains(" STATUS: [5/9]Validating Files (3)\n"));
  // A file that is absent cannot be hashed, and that failure is what makes the client request it.
  // It is logged as INFO because the handshake goes on.
  EXPECT_TRUE(
      capture.Contains(" INFO: Failed to generate plugin signature for file missing.dat."
                       "  Requesting new copy as missing.dat.\n"));
  EXPECT_TRUE(capture.Contains(" INFO: Checking for unauthorized files.\n"));
  EXPECT_TRUE(capture.Contains(" INFO: Loaded display plugin: bqdisplay\n")) << capture.Text();
  EXPECT_TRUE(capture.Contains(" STATUS: Audio plugin started.\n"));
  EXPECT_EQ(client.media.DisplayPluginPath(), "./plugins/libbqdisplay.so");
  // The repairs' "updated" error is cleared once the service has verified the manifest.
  EXPECT_FALSE(client.run.error.IsPending());
}

TEST(HandshakeWithService, APluginNameOutsideThePluginsFolderIsNotLoaded) {
  LogCapture capture;  // outlives the service's threads
  TestService service;
  PrepareSessionService(service);
  service.config().plugins = {{16, "../x.so"}};
  ASSERT_TRUE(service.Start());
  Client client;
  InstallPlugins(client);
  // Puts a loadable library exactly where "./plugins/../x.so" leads. Without it the load would
  // fail for lack of a file, and the test would not show that the name itself is refused.
  client.folder.dir().CopyIn(BQ_PLUGIN_DIR "/libbqdisplay.so", "x.so");
  ASSERT_TRUE(client.Connect(service.sessionPort()));
  EXPECT_FALSE(client.RunHandshake(service.state().IssueSessionId("plain")));
  EXPECT_TRUE(capture.Contains(" ERROR: Refusing file name \"../x.so\""));
  // The refused name was the one plug-in the service listed, so nothing is left to start and the
  // handshake fails.
  EXPECT_TRUE(
      capture.Contains(" ERROR: Manifest verified message doesn't contain any plugin "
                       "types to start.  Aborting.\n"));
  EXPECT_FALSE(capture.Contains("Loaded display plugin"));
  EXPECT_TRUE(client.media.DisplayPluginPath().empty());
}

// The threads of this process now.
size_t ThreadCount() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// A handshake whose connection the service drops at step (or after `after` messages): false,
// with pending as the error, and the file being replaced still there, with no _tmp beside it.
void RunDroppedHandshake(const std::string& step, int after, const std::string& pending) {
  TestService service;
  PrepareSessionService(service);
  FaultConfig fault{"session", step, "drop"};
  // A positive count selects the fault by number of messages instead of by step. The step is then
  // cleared, and the "dropAfter" in the table serves just as a label in the trace.
  if (after > 0) {
    fault.action = "dropAfter";
    fault.step = "";
    fault.after = after;
  }
  service.config().faults = {fault};
  ASSERT_TRUE(service.Start());
  Client client;
  InstallPlugins(client);
  // An outdated plug-in forces a file transfer; without one the fileTransfer step would not be
  // reached.
  client.folder.dir().Write("plugins/libbqaudio.so", "an old audio plug-in");
  ASSERT_TRUE(client.Connect(service.sessionPort()));
  EXPECT_FALSE(client.RunHandshake(service.state().IssueSessionId("plain")));
  EXPECT_EQ(client.Pending(), pending);
  EXPECT_EQ(client.folder.TempFilesLeft(), "");
  // Read gives "<missing>" for an absent file. The old and the new content both pass, since a late
  // drop comes after the replacement; what must not happen is a moment with no file at all.
  EXPECT_FALSE(client.folder.Read("plugins/libbqaudio.so") == "<missing>");
}

// The connection ends after each message of the conversation: the step's own error, nothing
// half installed. Once a file was replaced its "updated" error stays, since the later
// "Disconnected" does not replace a pending error.
TEST(HandshakeWithService, ADroppedConnectionAtEachStep) {
  const std::string disconnected = "Disconnected";
  const std::string updated = "The Brisolt client has been updated.";
  // Both kinds of row cover the same conversation. After 5 or 6 messages the transfer is still
  // incomplete and "Disconnected" is pending; after 7 the plug-in has been replaced, so "updated"
  // stays, as when manifestVerified is dropped.
  const struct {
    std::string step;
    int after;  // for dropAfter
    std::string pending;
  } cases[] = {
      {"authAccepted", 0, "Connection failure getting authorization status."},
      {"signatureValid", 0, ""},
      {"manifest", 0, "Did not receive file manifest reply from server."},
      {"fileTransfer", 0, disconnected},
      {"manifestVerified", 0, updated},
      {"dropAfter", 1, "Connection failure getting authorization status."},
      {"dropAfter", 2, ""},
      {"dropAfter", 3, "Did not receive file manifest reply from server."},
      {"dropAfter", 4, "Did not receive file manifest reply from server."},
      {"dropAfter", 5, disconnected},
      {"dropAfter", 6, disconnected},
      {"dropAfter", 7, updated},
  };
  // A sanitizer's runtime starts a helper thread of its own with the process's first thread:
  // one thread started and joined lets it start before the count.
  std::thread([] {}).join();
  const size_t threadsBefore = ThreadCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + " " + std::to_string(c.after));
    RunDroppedHandshake(c.step, c.after, c.pending);
    // The client and service are locals of RunDroppedHandshake, so both are destroyed by now and a
    // surplus thread would be one they left running.
    EXPECT_EQ(ThreadCount(), threadsBefore);  // the service has stopped; the client left none
  }
}

// Replies the service never sends, from a scripted peer.
TEST(HandshakeWithPeer, UnexpectedAuthorizationReplies) {
  const struct {
    std::string what;
    std::function<void(WireMessage&)> fill;
    std::string errorLine, pending;
  } cases[] = {
      {"wrong type",
       [](WireMessage& m) {
         m.mutable_session_established()->set_session_id("s");
         m.mutable_session_established()->set_connect_host("h");
         m.mutable_session_established()->set_connect_port(1);
       },
       " ERROR: Auth status message not received.  Received type MSG_SESSION_ESTABLISHED "
       "instead.  Aborting connection.\n",
       "Authorization status message not received."},
      {"neither current nor upgrade",
       [](WireMessage& m) { m.mutable_auth_accepted_client_check(); },
       " ERROR: Got a bad AuthAcceptedClientCheck\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture{/*debugMode=*/true};  // the traces too
    SessionPeer peer;
    WireMessage reply;
    c.fill(reply);
    // Queued before the client connects: RunHandshake blocks this thread, so the reply could not
    // be sent from here once it has begun.
    peer.Send(reply);
    Client client;
    ASSERT_TRUE(client.Connect(peer.port()));
    EXPECT_FALSE(client.RunHandshake("0123456789"));
    EXPECT_TRUE(capture.Contains(c.errorLine)) << capture.Text();
    EXPECT_EQ(client.Pending(), c.pending);
    // What the client sent is read after the handshake has returned; the peer has kept it until
    // now.
    WireMessagePtr auth = peer.Next();
    ASSERT_TRUE(auth && auth->has_client_version_auth());
    EXPECT_EQ(auth->client_version_auth().session_id(), "0123456789");
    // The value depends on the clock, so its length is checked and not its content.
    EXPECT_EQ(auth->client_version_auth().datetime().size(), 12u);
    EXPECT_EQ(auth->client_version_auth().timezone(), "   ");
    EXPECT_FALSE(auth->client_version_auth().has_invite_code());
    EXPECT_TRUE(capture.Contains(" INFO: Sending client auth key ********** to server.\n"));
    // Shows that the debug trace was captured at all; without this, the absence of the id below
    // would prove nothing.
    EXPECT_TRUE(capture.Contains("client_version_auth"));  // the trace was written
    EXPECT_FALSE(capture.Contains("0123456789"));          // neither in the line nor in the trace
  }
}

// A reply with both a seed and an upgrade counts as current: no upgrade, the signature follows.
TEST(HandshakeWithPeer, CurrentWinsOverUpgrade) {
  SessionPeer peer;
  WireMessage reply;
  auto* check = reply.mutable_auth_accepted_client_check();
  check->mutable_client_current()->set_hash_seed(std::string(32, 's'));
  check->mutable_client_current()->set_hash_type(bqprotomsg::HASH_SHA_256);
  check->mutable_client_upgrade()->set_compression_type(bqprotomsg::COMP_NONE);
  check->mutable_client_upgrade()->set_client_code("an upgrade");
  peer.Send(reply);
  Client client;
  ASSERT_TRUE(client.Connect(peer.port()));
  // Starts as true so that the false expected below can only come from the handshake itself.
  bool result = true;
  // Runs on its own thread because the client, after sending its signature, waits for a further
  // reply while this thread reads its messages and then closes the connection.
  std::thread handshake([&] { result = client.RunHandshake("id"); });
  WireMessagePtr auth = peer.Next();
  WireMessagePtr signature = peer.Next();
  // Ends the client's wait for an answer to its signature. It must come before join, which would
  // otherwise wait on a handshake that is itself waiting.
  peer.Close();
  handshake.join();
  EXPECT_FALSE(result);
  ASSERT_TRUE(signature && signature->has_client_signature());
  // A SHA-256 digest has 32 bytes, so the signature was made with the hash type from
  // client_current.
  EXPECT_EQ(signature->client_signature().client_signature().size(), 32u);
  EXPECT_EQ(client.folder.Read("bqcli"), CLIENT);
}

// A certificate file during the manifest exchange of a session: written with mode 0600,
// without a signature report and without the "updated" error.
TEST(HandshakeWithPeer, InstallsACertificateFileDuringTheManifestExchange) {
  LogCapture capture;
  SessionPeer peer;
  WireMessage manifest;
  // Creates an empty manifest: no file is listed, which gives the count (0) in the log and leaves
  // the certificate as the one file to install.
  manifest.mutable_manifest();
  peer.Send(manifest);
  WireMessage cert;
  cert.mutable_cert_file()->set_name("specific_client.pem");
  cert.mutable_cert_file()->set_contents("CERTIFICATE AND KEY");
  cert.mutable_cert_file()->set_compression_type(bqprotomsg::COMP_NONE);
  peer.Send(cert);
  WireMessage verified;
  auto* plugin = verified.mutable_manifest_verified()->add_plugins();
  plugin->set_capability_type(bqprotomsg::CAP_DISPLAY_RDP);
  plugin->set_filename("libbqdisplay.so");
  peer.Send(verified);
  Client client;
  InstallPlugins(client);
  ASSERT_TRUE(client.Connect(peer.port()));
  // Called directly, without authorization, so the three queued messages are consumed in order:
  // manifest, certificate, verification. The last one names a plug-in, since a verification with
  // none to start fails.
  EXPECT_TRUE(client.handshake.ReadManifest(*client.channel, /*launcherMode=*/false));
  EXPECT_EQ(client.folder.Read("specific_client.pem"), "CERTIFICATE AND KEY");
  struct stat info {};
  ASSERT_EQ(stat("./specific_client.pem", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_FALSE(client.run.error.IsPending());
  EXPECT_TRUE(capture.Contains(" STATUS: [5/9]Validating Files (0)\n"));
  client.channel->Disconnect();
  // The peer would hand over a message the client had sent earlier, so nullptr after 300 ms means
  // that no signature report went out for the certificate.
  EXPECT_EQ(peer.Next(std::chrono::milliseconds(300)), nullptr);  // nothing was reported
}

}  // namespace

namespace {

// A certificate file during a running session reaches the installer through the dispatcher.
TEST(SessionCertFile, IsInstalledDuringARunningSession) {
  LogCapture capture;
  InstallFolder folder;
  // An existing certificate makes the install take its backup path, so the test can check that the
  // old one is kept.
  folder.dir().Write("specific_client.pem", "old certificate");
  Main main;
  LiveSession live(main);
  ASSERT_TRUE(live.connected());
  WireMessage cert;
  cert.mutable_cert_file()->set_name("specific_client.pem");
  cert.mutable_cert_file()->set_contents("new certificate");
  cert.mutable_cert_file()->set_compression_type(bqprotomsg::COMP_NONE);
  live.peer().Send(cert);
  // The install runs on another thread, so the log is polled. The limit of 20 seconds turns a lost
  // message into failed checks below instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // InstallFile logs this line after the rename, with the mode already set, so once it appears the
  // content, backup and mode can be read without a race.
  while (!capture.Contains("Successfully replaced file: specific_client.pem") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(folder.Read("specific_client.pem"), "new certificate");
  EXPECT_EQ(folder.Read("specific_client_prev.pem"), "old certificate");
  struct stat info {};
  ASSERT_EQ(stat("./specific_client.pem", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // The certificate is the one name for which a successful install records no "updated" error, so
  // a running session is not told to relaunch.
  EXPECT_FALSE(main.run.error.IsPending());
}

}  // namespace
