// The whole road as a user meets it: bqcli with the scripted GUI module against bqserver, each
// test in fresh folders, checking what the user was shown, what the server received, the
// session log, the files on disk and the exit status.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "media/testing/EchoAgent.h"
#include "net/testing/TlsTestServer.h"
#include "tests/e2e/support/E2eTest.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr char RUNNING[] = " INFO: GetNewSessionID returned LAUNCH_SUCCESS\n";

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

bool Accepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

class RoadTest : public E2eTest {
 protected:
  // Closes the session (session_ unless number is given) with reason 0 and no text (no dialog)
  // and waits for the client's end.
  void CloseQuietly(const std::string& number = "") {
    EXPECT_EQ(service_->Console("close " + (number.empty() ? session_ : number) + " 0"),
              "ok close sent");
    ExpectClientEnds();
  }
};

// The login, with and without a one-time code, up to a running session with its plug-ins.
struct LoginCase {
  const char* name;
  std::string script;
  bool asksForCode;
};

// gtest names a case by its name, not by its bytes.
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class LoginTest : public RoadTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginTest, ToARunningSession) {
  const LoginCase& c = GetParam();
  StartService();
  StartClient(c.script);
  session_ = std::to_string(service_->WaitForSession(1, seconds(60)));
  ASSERT_NE(session_, "0");
  ASSERT_TRUE(client_->WaitForLog(RUNNING, seconds(30)));
  CloseQuietly();

  const std::string record = client_->Record();
  EXPECT_EQ(record.find("ShowOobCodeEntry") != std::string::npos, c.asksForCode) << record;
  EXPECT_EQ(record.find("ShowErrorDialog"), std::string::npos) << record;
  EXPECT_TRUE(service_->Saw(true, "MSG_LAUNCHER_AUTH", "launch"));
  EXPECT_EQ(service_->Saw(true, "MSG_OOB_CODE_ENTRY", "launch"), c.asksForCode);
  EXPECT_TRUE(service_->Saw(false, "MSG_SESSION_ESTABLISHED", "launch"));
  EXPECT_TRUE(service_->Saw(false, "MSG_MANIFEST_VERIFIED", "session"));
  // The plug-ins came through the session manifest into the installation folder.
  for (const char* plugin : {"plugins/libbqdisplay.so", "plugins/libbqaudio.so"}) {
    EXPECT_EQ(ReadWholeFile(client_->Path(plugin)), ReadWholeFile(service_->dir().Path(plugin)))
        << plugin;
  }
  EXPECT_TRUE(client_->TemporaryFiles().empty());
  const std::string log = client_->SessionLog();
  EXPECT_NE(log.find(" STATUS: [9/9]Brisolt Secure Remote Browser Launching in a Separate "
                     "Window.\n"),
            std::string::npos);
  EXPECT_NE(log.find(" STATUS: Server has requested termination of session: 0 - \n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" INFO: Session lasted "), std::string::npos);
  EXPECT_EQ(log.find("246810"), std::string::npos) << "the code reached the log";
  EXPECT_NE(client_->Output().find("Return value is 2, desktop launcher used: 1\n"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Road, LoginTest,
    ::testing::Values(LoginCase{"WithoutACode", "user: plain\n", false},
                      LoginCase{"WithAOneTimeCode",
                                "user: demo\noob_type: sms\ndevice: +1 555 0100\ncode: 246810\n",
                                true}),
    CaseName());

// How a running session ends, as the console ends it: what the user is shown and what is logged.
struct EndCase {
  const char* name;
  std::string command;  // N stands for the session's number
  std::string dialog;   // the ShowErrorDialog line's start, empty: none is shown
  std::string logLine;  // a line of session.log
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class SessionEndTest : public RoadTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SessionEndTest, ShowsItsText) {
  const EndCase& c = GetParam();
  StartRunningSession({}, "error_result: exit\n");
  ASSERT_TRUE(client_->WaitForLog(RUNNING, seconds(30)));
  std::string command = c.command;
  command.replace(command.find(" N") + 1, 1, session_);
  EXPECT_EQ(service_->Console(command).rfind("ok", 0), 0u);
  ExpectClientEnds();
  const std::string record = client_->Record();
  if (c.dialog.empty()) {
    EXPECT_EQ(record.find("ShowErrorDialog"), std::string::npos) << record;
  } else {
    EXPECT_EQ(Count(record, "ShowErrorDialog"), 1u) << record;
    EXPECT_NE(record.find("ShowErrorDialog " + c.dialog), std::string::npos) << record;
  }
  const std::string log = client_->SessionLog();
  EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
  EXPECT_NE(log.find(" INFO: Session lasted "), std::string::npos) << log;
  EXPECT_NE(log.find(" INFO: Shutting down the logger.\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Road, SessionEndTest,
    ::testing::Values(
        EndCase{"IntentionalWithoutText", "close N 0", "",
                " INFO: ShutdownEvent signaled.  Program exiting.\n"},
        EndCase{"IntentionalWithText", "close N 0 Closed by the operator",
                "message=\"Closed by the operator\" environment=1 errorCode=0 detail=\"Your "
                "Brisolt session has ended\"",
                " STATUS: Server has requested termination of session: 0 - Closed by the "
                "operator\n"},
        EndCase{"ProtocolError", "close N 1 Bad message",
                "message=\"Bad message\" environment=1 errorCode=0 detail=\"Your Brisolt session "
                "has unexpectedly ended\"",
                " STATUS: Server has requested termination of session: 1 - Bad message\n"},
        EndCase{"Reconnect", "close N 2 Moving you",
                "message=\"Moving you\" environment=1 errorCode=0 detail=\"Your Brisolt session "
                "has unexpectedly ended\"",
                " STATUS: Server has requested termination of session: 2 - Moving you\n"},
        EndCase{"IdleTimeout", "close N 3",
                "message=\"Idle Timeout\" environment=1 errorCode=0 detail=\"Your Brisolt "
                "session has timed out.\"",
                " STATUS: Server has requested termination of session: 3 - \n"},
        EndCase{"ConnectionLost", "drop N",
                "message=\"Your connection to Brisolt was interrupted.\" environment=1 "
                "errorCode=0 detail=\"Please try logging in again.\"",
                " INFO: Error condition signaled.  Showing error dialog.\n"},
        EndCase{"ServerError", "error N 16 Maintenance",
                "message=\"Server is unavailable. (16)\" environment=1 errorCode=16 "
                "detail=\"Maintenance\"",
                " ERROR: Received Error SERVER_UNAVAILABLE(16): Maintenance\n"}),
    CaseName());

// FAILED_AUTH asks to start over: a second run in the same process, with a fresh session.log.
TEST_F(RoadTest, FailedAuthStartsASecondRun) {
  StartRunningSession({}, "error_result: startover\nuser: plain\n");
  ASSERT_TRUE(client_->WaitForLog(RUNNING, seconds(30)));
  EXPECT_EQ(service_->Console("error " + session_ + " 2 bad password"), "ok error 2 sent");
  const int second = service_->WaitForSession(2, seconds(60));
  ASSERT_NE(second, 0) << "no second session";
  ASSERT_TRUE(client_->WaitForLog(RUNNING, seconds(30)));
  const std::string secondLog = client_->SessionLog();
  CloseQuietly(std::to_string(second));

  EXPECT_NE(client_->Record().find("ShowErrorDialog message=\"Authentication failed. (2)\" "
                                   "environment=1 errorCode=2 detail=\"Please try logging in "
                                   "again.\" clientUpdated=0 -> startover"),
            std::string::npos)
      << client_->Record();
  EXPECT_EQ(Count(client_->Output(), "Opened Logger"), 2u);
  EXPECT_NE(client_->Output().find(" ERROR: Received Error FAILED_AUTH(2): bad password\n"),
            std::string::npos);
  // The second run's log starts afresh: nothing of the first run is in it.
  EXPECT_EQ(secondLog.find("FAILED_AUTH"), std::string::npos) << secondLog;
  EXPECT_EQ(Count(secondLog, " INFO: Running Brisolt client build "), 1u) << secondLog;
}

// The launcher manifest repairs a missing file (first run, then "updated"); the session server
// orders a mandatory upgrade (second run); the third run reaches a running session.
TEST_F(RoadTest, ManifestRepairThenMandatoryUpgrade) {
  service_->dir().Write("client-files/readme.txt", "the client's notes\n");
  std::string upgrade = ReadWholeFile(BuiltClientPaths().bqcli) + "upgraded";
  service_->dir().Write("upgrade/bqcli", upgrade);
  Poco::JSON::Object::Ptr order(new Poco::JSON::Object);
  order->set("file", "upgrade/bqcli");
  order->set("times", 1);
  service_->Section("session")->set("upgrade", order);
  StartService();

  const std::string updated =
      "ShowErrorDialog message=\"The Brisolt client has been updated.\" environment=1 "
      "errorCode=0 detail=\"Please close and relaunch.\" clientUpdated=1";
  StartClient("user: plain\nerror_result: exit\n");
  ExpectClientEnds();
  EXPECT_EQ(ReadWholeFile(client_->Path("readme.txt")), "the client's notes\n");
  EXPECT_EQ(Count(client_->Record(), updated), 1u) << client_->Record();

  StartClient("user: plain\nerror_result: exit\n");
  ExpectClientEnds();
  EXPECT_EQ(Count(client_->Record(), updated), 2u) << client_->Record();
  EXPECT_EQ(ReadWholeFile(client_->Path("bqcli")), upgrade);
  struct stat info = {};
  ASSERT_EQ(stat(client_->Path("bqcli").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0744u);
  EXPECT_TRUE(client_->TemporaryFiles().empty());
  EXPECT_TRUE(service_->Saw(false, "MSG_AUTH_ACCEPTED_CLIENT_CHECK upgrade of", "session"));
}

// Display 0 (opened by the handshake) and display 1 (opened from the console) both reach the
// local display agent, and what the agent sends back reaches the server on its own stream.
TEST_F(RoadTest, DisplaysOnIndexZeroAndOne) {
  EchoAgent agent;
  ASSERT_GT(agent.port(), 0);
  StartRunningSession({"BQ_DISPLAY_AGENT=tcp:127.0.0.1:" + std::to_string(agent.port())});
  EXPECT_EQ(service_->Console("display " + session_ + " 1"), "ok display 1 opened");
  EXPECT_TRUE(WaitUntil([&] { return agent.Connections() >= 2; }, std::chrono::seconds(30)));
  // Display 1 is fed 10 synthetic frames a second; the agent echoes them back.
  EXPECT_TRUE(WaitUntil([&] { return service_->Saw(true, "MSG_DISPLAY stream 1,", "session"); },
                        std::chrono::seconds(30)));
  CloseQuietly();
}

// The tone reaches the file sink whole and in order: the service plays a file whose 4-byte
// frames count up, so each frame of the sink must follow the one before.
TEST_F(RoadTest, AudioToAFileSinkInOrder) {
  constexpr uint32_t FRAMES = 44100;  // one second, looped
  std::string pcm(FRAMES * 4, '\0');
  for (uint32_t i = 0; i < FRAMES; ++i) std::memcpy(&pcm[i * 4], &i, 4);
  service_->dir().Write("count.pcm", pcm);
  service_->Section("session")->set("audio", "count.pcm");
  const std::string sink = client_->Path("audio.raw");
  StartRunningSession({"BQ_AUDIO_SINK=file:" + sink});
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(sink) && fs::file_size(sink) >= 3 * 4 * 4410; },
                        std::chrono::seconds(30)));
  CloseQuietly();
  const std::string heard = ReadWholeFile(sink);
  ASSERT_GE(heard.size(), 4u);
  EXPECT_EQ(heard.size() % 4, 0u);
  uint32_t expected = 0;
  for (size_t at = 0; at + 4 <= heard.size(); at += 4) {
    uint32_t frame = 0;
    std::memcpy(&frame, &heard[at], 4);
    ASSERT_EQ(frame, expected) << "at byte " << at;
    expected = (expected + 1) % FRAMES;
  }
}

// A download and an upload through the console, each in full, with no temporary file left.
TEST_F(RoadTest, DownloadAndUploadThroughTheConsole) {
  std::string content;
  for (int i = 0; i < 50000; ++i) content += std::to_string(i) + ",";
  service_->dir().Write("downloads/report.csv", content);
  client_->dir().Write("outgoing.csv", content + "up");
  fs::create_directory(client_->Path("Downloads"));
  StartRunningSession({}, "save_path: " + client_->Path("Downloads/report.csv") +
                              "\nopen_path: " + client_->Path("outgoing.csv") + "\n");
  EXPECT_EQ(service_->Console("download " + session_ + " report.csv"), "ok download 1 offered");
  EXPECT_TRUE(
      WaitUntil([&] { return ReadWholeFile(client_->Path("Downloads/report.csv")) == content; },
                std::chrono::seconds(30)));
  EXPECT_EQ(service_->Console("upload " + session_), "ok upload 2 requested");
  EXPECT_TRUE(service_->process().WaitForOutput(" bytes, as announced\n", seconds(30)));
  CloseQuietly();
  EXPECT_EQ(ReadWholeFile(service_->dir().Path("uploads/2-outgoing.csv")), content + "up");
  EXPECT_NE(client_->Record().find("ChooseSaveFile suggestedName=\"report.csv\""),
            std::string::npos)
      << client_->Record();
  EXPECT_TRUE(client_->TemporaryFiles().empty());
}

// The ping test: timestamps there and back through the channel threads, without a login.
TEST_F(RoadTest, PingTest) {
  client_->dir().CopyIn(BuiltClientPaths().pki + "/specific_client.pem", "specific_client.pem");
  StartService();
  client_->set_args({"pingtest", "nodebug"});
  StartClient("");
  ExpectClientEnds(seconds(100));
  const std::string log = client_->SessionLog();
  EXPECT_NE(log.find(" INFO: We are running a ping test.\n"), std::string::npos) << log;
  EXPECT_TRUE(service_->Saw(true, "MSG_TIMESTAMP", "launch"));
  EXPECT_TRUE(service_->Saw(false, "MSG_TIMESTAMP", "launch"));
  EXPECT_NE(client_->Output().find("Return value is 0, desktop launcher used: 0\n"),
            std::string::npos);
}

// The start-up update check finds a newer release in the service's feed: the notice names it
// and its release notes are saved beside the client.
TEST_F(RoadTest, TheUpdateNotice) {
  Poco::JSON::Object::Ptr feed(new Poco::JSON::Object);
  feed->set("version", "1.1.4-0-gtest");
  feed->set("downloadUrl", "https://www.brisolt.test/get");
  feed->set("releaseNotesLink", "/client/notes/1.1.4.html");
  feed->set("notesDir", "notes");
  service_->config()->set("feed", feed);
  fs::create_directory(service_->dir().Path("notes"));
  service_->dir().Write("notes/1.1.4.html", "<p>What is new</p>\n");
  StartService();
  StartClient("", {"BQ_UPDATE_CONTROL=client"});  // the person then closes the login window
  ExpectClientEnds();
  EXPECT_NE(client_->Record().find("ShowUpdateAvailable appName=\"Brisolt Client.eng\" "
                                   "offeredVersion=\"1.1.4-0-gtest\" ownVersion=\"1.1.3.6\" "
                                   "notesPath=\".notes\""),
            std::string::npos)
      << client_->Record();
  EXPECT_EQ(ReadWholeFile(client_->Path(".notes")), "<p>What is new</p>\n");
  EXPECT_NE(client_->Output().find("Update check: Client side = 1.1.3-6-g4af4c9d, Server side = "
                                   "1.1.4"),
            std::string::npos)
      << client_->Output();
}

// The whole login and session through tinyproxy, with and without Basic credentials.
struct ProxyCase {
  const char* name;
  bool basicAuth;         // tinyproxy asks for bquser / s3cret
  bool credentialsInUrl;  // https_proxy holds them
  bool credentialsAsked;  // the proxy credentials dialog gives them
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyTest : public RoadTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyTest, TheSessionRunsThroughTheProxy) {
  const ProxyCase& c = GetParam();
  if (access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
  uint16_t port = 0;
  {
    LoopbackListener probe;
    port = probe.port();
  }
  client_->dir().Write("tinyproxy.conf",
                       "Port " + std::to_string(port) +
                           "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nAllow 127.0.0.1\n"
                           "ConnectPort 47443\nConnectPort 47445\nLogLevel Info\n" +
                           (c.basicAuth ? "BasicAuth bquser s3cret\n" : ""));
  ChildProcess proxy;
  ChildOptions options;
  options.program = "/usr/bin/tinyproxy";
  options.args = {"-d", "-c", client_->Path("tinyproxy.conf")};
  options.dir = client_->dir().path();
  options.outputFile = client_->Path("tinyproxy.out");
  std::string error;
  ASSERT_TRUE(proxy.Start(options, &error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, seconds(20))) << proxy.Output();

  const std::string address = std::string("http://") +
                              (c.credentialsInUrl ? "bquser:s3cret@" : "") +
                              "127.0.0.1:" + std::to_string(port);
  StartService();
  StartClient(std::string("user: plain\n") +
                  (c.credentialsAsked ? "proxy_user: bquser\nproxy_password: s3cret\n" : ""),
              {"https_proxy=" + address, "no_proxy=", "NO_PROXY="});
  session_ = std::to_string(service_->WaitForSession(1, seconds(60)));
  ASSERT_NE(session_, "0") << proxy.Output();
  CloseQuietly();
  EXPECT_EQ(client_->Record().find("AskProxyCredentials") != std::string::npos, c.credentialsAsked)
      << client_->Record();
  EXPECT_NE(client_->SessionLog().find(" INFO: Proxy: Connecting to proxy server: 127.0.0.1:" +
                                       std::to_string(port) + "\n"),
            std::string::npos);
  // Both the launch and the session connection went through it.
  const std::string log = proxy.Output();
  EXPECT_NE(log.find("localhost:47443"), std::string::npos) << log;
  EXPECT_NE(log.find("localhost:47445"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Road, ProxyTest,
                         ::testing::Values(ProxyCase{"WithoutCredentials", false, false, false},
                                           ProxyCase{"CredentialsInTheAddress", true, true, false},
                                           ProxyCase{"CredentialsAsked", true, false, true}),
                         CaseName());

}  // namespace
