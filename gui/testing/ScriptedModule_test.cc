// The scripted module as bqcli sees it: loaded with dlopen and called through ClientGui.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bq/ClientGui.h"
#include "gui/testing/ModuleLibrary.h"

namespace {

class ScriptedModule : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/bqscriptedXXXXXX";
    // mkdtemp replaces the X's in place, so pattern has to be a writable array and dir is copied
    // from it only afterwards. A failure here is fatal, and gtest then skips the test body.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // A new file name makes the module read this test's script afresh.
    setenv("BQ_GUI_SCRIPT", (dir + "/script").c_str(), 1);
    setenv("BQ_GUI_RECORD", (dir + "/record").c_str(), 1);
    // Shows up as environment=1 in the expected record lines.
    block.serverEnvironment = 1;
  }
  // The variables belong to the whole process, so they are cleared before the next test. Objects
  // local to the test body are already destroyed here, while library is still loaded.
  void TearDown() override {
    unsetenv("BQ_GUI_SCRIPT");
    unsetenv("BQ_GUI_RECORD");
    std::filesystem::remove_all(dir);
  }

  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // caller goes on. An earlier script is overwritten.
  void WriteScript(const std::string& text) { std::ofstream(dir + "/script") << text; }

  // Reads the file afresh on each call, so a test can look at it midway; a missing file gives an
  // empty list.
  std::vector<std::string> Record() const {
    std::ifstream file(dir + "/record");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  std::string dir;
  // Loaded when the fixture is constructed, before SetUp sets the variables, so the tests rely on
  // the module reading them later than at load.
  ModuleLibrary library{BQ_SCREENS_SCRIPTED_SO};
  // Starts zeroed and is shared by all calls of a test, so one dialog's answer is the next one's
  // input: the oobType chosen first appears in the ShowOobCodeEntry lines.
  GuiExchangeBlock block = {};
};

// Script entries are used up per key, in the order written. Running out of a *_result entry still
// lets a login or code entry succeed if its value is there, whereas a dialog with no answer at all
// is refused and recorded with exhausted=1.
TEST_F(ScriptedModule, AnswersEveryDialogFromTheScriptAndRecordsEachCall) {
  ASSERT_TRUE(library.ok()) << library.error();
  WriteScript(
      "login_result: startover\n"
      "user: alice\n"
      "invite_code: inv-1\n"
      "remember: yes\n"
      "oob_type: sms\n"
      "device: phone-2\n"
      "code_result: resend\n"
      "code: 123456\n"
      "error_result: startover\n"
      "save_path: /tmp/x y.pdf\n"
      "save_path:\n"
      "open_path: ../not/checked\n"
      "proxy_user: bob\n"
      "proxy_password: s3cret\n");
  auto gui = library.Create();
  ASSERT_TRUE(gui);
  // The block holds only a pointer to this vector, so it must outlive the calls that read it.
  std::vector<std::string> sms = {"phone-1", "phone-2"};
  block.oobSms = true;
  block.smsDevices = &sms;
  gui->Initialize(&block);

  // The startover entry ends this login without using up the user entry, so alice is still there
  // for the second call.
  EXPECT_EQ(gui->ShowLogin(&block), LAUNCH_STARTOVER);
  EXPECT_EQ(gui->ShowLogin(&block), LAUNCH_SUCCESS);
  EXPECT_STREQ(block.userName, "alice");
  EXPECT_STREQ(block.inviteCode, "inv-1");
  EXPECT_TRUE(block.remember);
  EXPECT_EQ(gui->ShowOobTypeChoice(&block), LAUNCH_SUCCESS);
  EXPECT_EQ(block.oobType, 2);
  EXPECT_STREQ(block.deviceName, "phone-2");
  // The same pattern as the login: code_result answers first with resend, then the retry takes the
  // code.
  EXPECT_EQ(gui->ShowOobCodeEntry(&block, false), LAUNCH_RESENDOOB);
  EXPECT_EQ(gui->ShowOobCodeEntry(&block, true), LAUNCH_SUCCESS);
  EXPECT_STREQ(block.oobCode, "123456");
  EXPECT_EQ(gui->ShowErrorDialog("Authentication failed. (2)", 1, 2, "Please try logging in again.",
                                 false),
            LAUNCH_STARTOVER);
  EXPECT_EQ(gui->ShowErrorDialog("Bad\x1b[0m", 2, 0, "", true), LAUNCH_EXIT);  // none left

  char path[256];
  EXPECT_TRUE(gui->ChooseSaveFile("../report.pdf", path, sizeof path));
  EXPECT_STREQ(path, "/tmp/x y.pdf");
  // An empty value counts as a cancelled dialog, not as a missing entry, so its record line has no
  // exhausted=1. Either way path comes back empty, not holding the previous answer.
  EXPECT_FALSE(gui->ChooseSaveFile("b.pdf", path, sizeof path));  // an empty answer
  EXPECT_STREQ(path, "");
  EXPECT_FALSE(gui->ChooseSaveFile("c.pdf", path, sizeof path));  // none left
  EXPECT_TRUE(gui->ChooseOpenFile("*.pdf", path, sizeof path));
  EXPECT_STREQ(path, "../not/checked");  // the script's paths pass through
  char user[256];
  char password[256];
  EXPECT_TRUE(gui->AskProxyCredentials(user, sizeof user, password, sizeof password));
  EXPECT_STREQ(user, "bob");
  EXPECT_STREQ(password, "s3cret");
  EXPECT_FALSE(gui->AskProxyCredentials(user, sizeof user, password, sizeof password));
  EXPECT_STREQ(user, "");

  gui->SetProgressText("Checking file manifest.\r\n");
  gui->SetProgressFraction(0.194444f);
  gui->SetRestartRequired(1);
  gui->ShowUpdateAvailable("Brisolt Client.eng", "1.1.4", "1.1.3.6", "./.notes");
  gui->ShowInfo("Software Update", "You have the latest version.", 0);
  gui->Deactivate();
  // The second call adds nothing: the expected record has a single Deactivate line, and destroying
  // the object adds none.
  gui->Deactivate();
  gui.reset();

  // The code and the proxy password are recorded only by length, 6 bytes each, and control
  // characters appear as escapes, so each call stays on one line.
  const std::vector<std::string> expected = {
      "Initialize userName=\"\" environment=1 remember=0 guiOption=0 updateChecksOn=0",
      "ShowLogin userName=\"\" inviteCode=\"\" environment=1 idleTimeout=0 errorPending=0 "
      "remember=0 guiOption=0 -> startover",
      "ShowLogin userName=\"\" inviteCode=\"\" environment=1 idleTimeout=0 errorPending=0 "
      "remember=0 guiOption=0 -> success userName=\"alice\"",
      "ShowOobTypeChoice voice=0 sms=1 app=0 voiceDevices=[] smsDevices=[\"phone-1\",\"phone-2\"]"
      " -> success oobType=2 deviceName=\"phone-2\"",
      "ShowOobCodeEntry retry=0 oobType=2 deviceName=\"phone-2\" -> resendoob",
      "ShowOobCodeEntry retry=1 oobType=2 deviceName=\"phone-2\" -> success code=(6 bytes)",
      "ShowErrorDialog message=\"Authentication failed. (2)\" environment=1 errorCode=2 "
      "detail=\"Please try logging in again.\" clientUpdated=0 -> startover",
      "ShowErrorDialog message=\"Bad\\x1b[0m\" environment=2 errorCode=0 detail=\"\" "
      "clientUpdated=1 -> exit exhausted=1",
      "ChooseSaveFile suggestedName=\"../report.pdf\" pathSize=256 -> true path=\"/tmp/x y.pdf\"",
      "ChooseSaveFile suggestedName=\"b.pdf\" pathSize=256 -> false",
      "ChooseSaveFile suggestedName=\"c.pdf\" pathSize=256 -> false exhausted=1",
      "ChooseOpenFile typeFilter=\"*.pdf\" pathSize=256 -> true path=\"../not/checked\"",
      "AskProxyCredentials userSize=256 passwordSize=256 -> true user=\"bob\" password=(6 bytes)",
      "AskProxyCredentials userSize=256 passwordSize=256 -> false exhausted=1",
      "SetProgressText text=\"Checking file manifest.\\r\\n\"",
      "SetProgressFraction value=0.194444",
      "SetRestartRequired value=1",
      "ShowUpdateAvailable appName=\"Brisolt Client.eng\" offeredVersion=\"1.1.4\" "
      "ownVersion=\"1.1.3.6\" notesPath=\"./.notes\"",
      "ShowInfo title=\"Software Update\" text=\"You have the latest version.\" flags=0",
      "Deactivate",
  };
  EXPECT_EQ(Record(), expected);
}

// The three progress entries answer the three ShowProgress calls in turn: hide waits for
// HideProgress, exit returns at once as if the window had been closed.
TEST_F(ScriptedModule, ProgressWaitsForItsHideWhichLatchesUntilAnotherWindow) {
  ASSERT_TRUE(library.ok()) << library.error();
  WriteScript("progress: hide\nprogress: exit\nprogress: hide\nerror_result: startover\n");
  auto gui = library.Create();

  gui->HideProgress();  // before the window: latched
  EXPECT_EQ(gui->ShowProgress(&block), LAUNCH_SUCCESS);
  EXPECT_EQ(gui->ShowProgress(&block), LAUNCH_EXIT);  // the person closes it

  // Plays the connection thread, which may hide the window before or after it opens; the latch
  // makes both orders end in success.
  std::thread connection([&] {
    gui->SetProgressText("Checking file manifest.\r\n");
    gui->HideProgress();
  });
  EXPECT_EQ(gui->ShowProgress(&block), LAUNCH_SUCCESS);
  connection.join();

  const std::vector<std::string> record = Record();
  ASSERT_EQ(record.size(), 6u);
  EXPECT_EQ(record[0], "HideProgress");
  EXPECT_EQ(record[1], "ShowProgress environment=1 -> success latched=1");
  EXPECT_EQ(record[2], "ShowProgress environment=1 -> exit");
  EXPECT_EQ(record[4], "HideProgress");
  // Compares just the first 36 characters, up to "succes", because latched=1 follows only if the
  // hide came before the window.
  EXPECT_EQ(record[5].substr(0, 36), "ShowProgress environment=1 -> succes");
}

// With no progress entry the window waits for a hide. The error dialog drops the earlier one, so
// the wait runs into the 200 ms limit and gives exit; a hide still latched would have given
// success.
TEST_F(ScriptedModule, AnotherWindowForgetsAStaleHideSoTheNextProgressWaits) {
  ASSERT_TRUE(library.ok()) << library.error();
  WriteScript("progress_timeout_ms: 200\nerror_result: startover\n");
  auto gui = library.Create();
  gui->HideProgress();  // from a failed attempt
  EXPECT_EQ(gui->ShowErrorDialog("Could not connect to server.", 1, 0, "", false),
            LAUNCH_STARTOVER);
  EXPECT_EQ(gui->ShowProgress(&block), LAUNCH_EXIT);  // nothing hid it in time
  EXPECT_EQ(Record().back(), "ShowProgress environment=1 -> exit timeout=1");
}

// Callbacks into the host, as bqcli's MainOnUpdatesCB and MainOnGUICB.
struct HostCallbacks {
  std::thread::id caller;
  std::atomic<int> updates{0};
  std::atomic<int> events101{0};
  std::atomic<int> events105{0};
  // Once a callback runs on the caller's thread this turns false and stays false.
  std::atomic<bool> otherThread{true};
  std::atomic<bool> returned{false};
  // Can be fulfilled only once, so a second event 101 would throw here.
  std::promise<void> started;
  std::shared_future<void> release;

  // Static, since the block takes plain function pointers; the host object travels back through
  // the main pointer.
  static void OnUpdates(void* main) {
    auto* self = static_cast<HostCallbacks*>(main);
    self->otherThread = self->otherThread && std::this_thread::get_id() != self->caller;
    ++self->updates;
  }
  static void OnGuiEvent(void* main, int event, void* data) {
    auto* self = static_cast<HostCallbacks*>(main);
    self->otherThread = self->otherThread && std::this_thread::get_id() != self->caller;
    if (event == 105 && data == nullptr) ++self->events105;
    if (event != 101) return;
    ++self->events101;
    self->started.set_value();
    // Keeps the callback inside the host until the test lets go; returned is set only after that,
    // which shows whether Deactivate really waited.
    self->release.wait();
    self->returned = true;
  }
};

// Each login starts the next event entry: updates, then 101, then 105. The third login comes after
// Deactivate, so 105 must never reach the host.
TEST_F(ScriptedModule, CallbacksRunOnModuleThreadsAndDeactivateWaitsForThem) {
  ASSERT_TRUE(library.ok()) << library.error();
  WriteScript("event: updates\nevent: 101\nevent: 105\nuser: a\nuser: b\nuser: c\n");
  HostCallbacks host;
  host.caller = std::this_thread::get_id();
  std::promise<void> release;
  host.release = release.get_future().share();
  block.onUpdates = HostCallbacks::OnUpdates;
  block.onGuiEvent = HostCallbacks::OnGuiEvent;
  block.main = &host;
  auto gui = library.Create();
  gui->Initialize(&block);
  EXPECT_EQ(gui->ShowLogin(&block), LAUNCH_SUCCESS);  // starts the update check
  EXPECT_EQ(gui->ShowLogin(&block), LAUNCH_SUCCESS);  // starts event 101, which blocks
  // Deactivate may start only once event 101 is inside the host; otherwise there might be no
  // running callback to wait for.
  host.started.get_future().wait();

  std::atomic<bool> returnedBeforeDeactivateEnded{false};
  std::thread deactivating([&] {
    gui->Deactivate();
    // Sampled right after Deactivate returns, so it is true only if the blocked callback had
    // finished by then.
    returnedBeforeDeactivateEnded = host.returned.load();
  });
  release.set_value();
  deactivating.join();
  EXPECT_TRUE(returnedBeforeDeactivateEnded);
  EXPECT_EQ(gui->ShowLogin(&block), LAUNCH_SUCCESS);  // after Deactivate: no callback starts
  gui.reset();
  EXPECT_EQ(host.updates, 1);
  EXPECT_EQ(host.events101, 1);
  EXPECT_EQ(host.events105, 0);
  EXPECT_TRUE(host.otherThread);

  std::vector<std::string> record = Record();
  // Gives the index of a line, or the record's size if it is absent. A missing callback line
  // therefore fails its comparison, and the last check rules out a missing Deactivate, which would
  // let the other two pass.
  const auto at = [&](const std::string& line) {
    return std::find(record.begin(), record.end(), line) - record.begin();
  };
  EXPECT_LT(at("Callback onGuiEvent event=101 -> returned"), at("Deactivate"));
  EXPECT_LT(at("Callback onUpdates -> returned"), at("Deactivate"));
  EXPECT_LT(at("Deactivate"), static_cast<long>(record.size()));
}

TEST_F(ScriptedModule, RunsOfOneProcessGoOnWhereTheLastOneStopped) {
  WriteScript("user: alice\nuser: bob\nuser: carol\n");
  {
    ModuleLibrary first(BQ_SCREENS_SCRIPTED_SO);
    ASSERT_TRUE(first.ok()) << first.error();
    auto gui = first.Create();
    EXPECT_EQ(gui->ShowLogin(&block), LAUNCH_SUCCESS);
    EXPECT_STREQ(block.userName, "alice");
    // Shares the script position with the first object, so it gets bob, not alice again. Both
    // objects are destroyed before first, which was declared earlier.
    auto next = first.Create();  // a restart makes a new object
    EXPECT_EQ(next->ShowLogin(&block), LAUNCH_SUCCESS);
    EXPECT_STREQ(block.userName, "bob");
  }
  ModuleLibrary again(BQ_SCREENS_SCRIPTED_SO);  // even after dlclose
  auto gui = again.Create();
  EXPECT_EQ(gui->ShowLogin(&block), LAUNCH_SUCCESS);
  EXPECT_STREQ(block.userName, "carol");
  EXPECT_EQ(gui->ShowLogin(&block), LAUNCH_EXIT);
  std::vector<std::string> record = Record();
  // Three names and one refusal make four logins, all in the same record.
  EXPECT_EQ(std::count_if(record.begin(), record.end(),
                          [](const std::string& line) { return line.rfind("ShowLogin", 0) == 0; }),
            4);
}

TEST_F(ScriptedModule, AScriptThatCannotBeReadLeavesEveryDialogAndSaysWhy) {
  ASSERT_TRUE(library.ok()) << library.error();
  setenv("BQ_GUI_SCRIPT", (dir + "/missing").c_str(), 1);
  auto gui = library.Create();
  EXPECT_EQ(gui->ShowLogin(&block), LAUNCH_EXIT);
  // Starts non-empty so that the check below proves the refused dialog cleared it.
  char path[256] = "x";
  EXPECT_FALSE(gui->ChooseSaveFile("a", path, sizeof path));
  EXPECT_STREQ(path, "");
  const std::vector<std::string> record = Record();
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record[0], "ScriptError line=0 text=\"cannot read script " + dir + "/missing\"");

  WriteScript("user: alice\nuser alice\n");
  setenv("BQ_GUI_SCRIPT", (dir + "/script").c_str(), 1);
  auto fixed = library.Create();
  EXPECT_EQ(fixed->ShowLogin(&block), LAUNCH_SUCCESS);
  // Index 3 follows the first script error, the refused login and the refused save dialog. The
  // malformed second line is reported, yet the valid first line still answers.
  EXPECT_EQ(Record()[3], "ScriptError line=2 text=\"no \\\"key: value\\\": \\\"user alice\\\"\"");
}

TEST_F(ScriptedModule, RecordLinesOfManyThreadsStayWhole) {
  ASSERT_TRUE(library.ok()) << library.error();
  WriteScript("");
  auto gui = library.Create();
  const std::string text(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        gui->SetProgressText((std::to_string(t) + ":" + std::to_string(i) + text).c_str());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> record = Record();
  // 4 threads with 200 calls each.
  ASSERT_EQ(record.size(), 800u);
  // Each line whole: its own prefix, one thread's number and counter, all of the text.
  const std::string prefix = "SetProgressText text=\"";
  const std::string suffix = text + "\"";
  for (const std::string& line : record) {
    // Must stop the test on a short line: the size subtractions below would otherwise wrap around.
    ASSERT_GT(line.size(), prefix.size() + suffix.size()) << line;
    EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    EXPECT_EQ(line.compare(line.size() - suffix.size(), suffix.size(), suffix), 0) << line;
    // What is left between prefix and suffix, such as 3:199. Text from another thread's line mixed
    // in would bring other characters here.
    const std::string counter =
        line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    EXPECT_EQ(counter.find_first_not_of("0123456789:"), std::string::npos) << line;
  }
}

}  // namespace
