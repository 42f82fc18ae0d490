/*
 * Runs whole dialogs of the terminal GUI and checks the text shown, the result returned and the
 * fields filled in. On the pty, a dialog that waits for keys runs on a thread of its own while the
 * test thread waits for the prompt and then types, so a test reads like a conversation. The
 * progress and proxy tests add threads that reach the open window through the same TerminalGui.
 * The file dialog tests work in a temporary home, with the environment variables swapped and put
 * back after. The last test puts pipes in place of the pty.
 */
#include "gui/terminal/TerminalGui.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "BuildConfig.h"
#include "gui/terminal/testing/PtyPair.h"

namespace {

using std::chrono::seconds;

// A dialog running on a thread of its own (the main thread of bqcli, as it were). Should the
// test fail while the dialog still waits for keys, Deactivate ends it so nothing hangs.
template <typename Result>
class Running {
 public:
  // The body starts at once, since launch::async never defers it. Login, Progress and Save can
  // return this class by value although it can be neither copied nor moved, because C++17 builds
  // the returned object in place.
  Running(TerminalGui* gui, std::function<Result()> body)
      : gui_(gui), future_(std::async(std::launch::async, std::move(body))) {}
  // A future from std::async blocks in its destructor until the body returns, so a dialog still
  // waiting for keys has to be ended before future_ is destroyed. After Get the future is no
  // longer valid and there is nothing to end.
  ~Running() {
    if (future_.valid() && future_.wait_for(seconds(0)) != std::future_status::ready) {
      gui_->Deactivate();
    }
  }
  // Call it once, since future::get empties the future. After 20 seconds the test counts as
  // failed, and Deactivate releases the dialog so that the last get has a result to return.
  Result Get() {
    if (future_.wait_for(seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the dialog did not return";
      gui_->Deactivate();
    }
    return future_.get();
  }
  // Polls without waiting. Call it only before Get, because wait_for needs a valid future.
  bool Done() { return future_.wait_for(seconds(0)) == std::future_status::ready; }

 private:
  TerminalGui* gui_;
  std::future<Result> future_;
};

// The pty is declared before gui and so outlives it, which matters because the factory reads pty
// through this whenever the first dialog asks for a terminal. The block has no lock, so a test
// touches it only before a dialog starts or after Get has returned.
class TerminalGuiOnPty : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no dialog starts without a
    // working pty.
    ASSERT_TRUE(pty.ok());
    block.serverEnvironment = 1;
  }

  Running<LaunchResult> Login() {
    return Running<LaunchResult>(gui.get(), [this] { return gui->ShowLogin(&block); });
  }
  Running<LaunchResult> Progress() {
    return Running<LaunchResult>(gui.get(), [this] { return gui->ShowProgress(&block); });
  }

  PtyPair pty;
  std::unique_ptr<TerminalGui> gui =
      std::make_unique<TerminalGui>([this] { return pty.SlaveTerminal(); });
  GuiExchangeBlock block = {};
};

TEST_F(TerminalGuiOnPty, LoginTakesTheTypedNameOrTheLastSavedOne) {
  {
    auto login = Login();
    ASSERT_TRUE(pty.WaitFor("User name: "));
    // The blanks around alice are typed as well and must be gone from block.userName.
    pty.Type("\r  alice \r");  // an empty answer asks again
    EXPECT_EQ(login.Get(), LAUNCH_SUCCESS);
    EXPECT_STREQ(block.userName, "alice");
  }
  {
    // The field can hold several saved names split by semicolons. From bob;carol the prompt offers
    // the first, Enter alone takes it, and the field then holds just bob without the rest of the
    // list.
    std::strcpy(block.userName, "bob;carol");
    block.serverEnvironment = 2;
    auto login = Login();
    ASSERT_TRUE(pty.WaitFor("Server environment: development"));
    ASSERT_TRUE(pty.WaitFor("User name [bob]: "));
    pty.Type("\r");
    EXPECT_EQ(login.Get(), LAUNCH_SUCCESS);
    EXPECT_STREQ(block.userName, "bob");
  }
}

TEST_F(TerminalGuiOnPty, CtrlCAndCtrlDLeaveEveryDialog) {
  // Both keys go through the same three dialogs. A login that was left must not store the
  // half-typed name, or the second round would offer it in brackets and the plain prompt would not
  // appear.
  for (const char* key : {"\x03", "\x04"}) {
    auto login = Login();
    ASSERT_TRUE(pty.WaitFor("User name: "));
    // The key arrives in the middle of a line. A terminal in its usual line mode would only hand
    // over the typed text on Ctrl-D, but here it must leave the dialog just as Ctrl-C does.
    pty.Type(std::string("ali") + key);
    EXPECT_EQ(login.Get(), LAUNCH_EXIT) << int(key[0]);

    Running<LaunchResult> error(gui.get(), [this] {
      return gui->ShowErrorDialog("Authentication failed. (2)", 1, 2, "", false);
    });
    ASSERT_TRUE(pty.WaitFor("to quit: "));
    pty.Type(key);
    EXPECT_EQ(error.Get(), LAUNCH_EXIT);

    // Folds two checks into one bool: the result is false only if the dialog reports no choice and
    // has also emptied the buffer, which starts out as "stale".
    Running<bool> save(gui.get(), [this] {
      char path[256] = "stale";
      const bool chosen = gui->ChooseSaveFile("a.pdf", path, sizeof path);
      return chosen || path[0] != '\0';
    });
    ASSERT_TRUE(pty.WaitFor("Save as: "));
    pty.Type(key);
    EXPECT_FALSE(save.Get());
  }
}

TEST_F(TerminalGuiOnPty, OneTimeCodeKindAndDeviceComeFromNumberedLists) {
  // The block holds only pointers to these two vectors, so they must outlive the dialogs that read
  // them.
  std::vector<std::string> voice = {"home"};
  std::vector<std::string> sms = {"phone-a", "phone-\x1b[31mb"};
  block.oobVoice = block.oobSms = block.oobApp = true;
  block.voiceDevices = &voice;
  block.smsDevices = &sms;
  Running<LaunchResult> choice(gui.get(), [this] { return gui->ShowOobTypeChoice(&block); });
  ASSERT_TRUE(pty.WaitFor("How should the code reach you?"));
  ASSERT_TRUE(pty.WaitFor("3) Phone application"));
  // Three kinds are on offer, so 9 is out of range and the question is asked again. The 2 that
  // follows picks the text message, and as that kind has two phones a second list comes up.
  pty.Type("9\r");
  ASSERT_TRUE(pty.WaitFor("Type a number from 1 to 3."));
  pty.Type("2\r");
  ASSERT_TRUE(pty.WaitFor("Which phone should get the text message?"));
  // The escape byte in the name appears as the four visible characters \x1b, while deviceName
  // below keeps the real byte, because the name goes back to the server as it came.
  ASSERT_TRUE(pty.WaitFor("2) phone-\\x1b[31mb"));
  pty.Type("2\r");
  EXPECT_EQ(choice.Get(), LAUNCH_SUCCESS);
  EXPECT_EQ(block.oobType, 2);
  EXPECT_STREQ(block.deviceName, "phone-\x1b[31mb");  // the server's name, unchanged
  EXPECT_EQ(pty.Shown().find('\x1b'), std::string::npos);

  // One kind with one device needs no question.
  block.oobVoice = block.oobApp = false;
  // Changes the list that block.smsDevices already points to, so the block itself needs no update.
  // Now one kind with one device is left, and the dialog returns without a key being typed.
  sms = {"only-phone"};
  Running<LaunchResult> single(gui.get(), [this] { return gui->ShowOobTypeChoice(&block); });
  EXPECT_EQ(single.Get(), LAUNCH_SUCCESS);
  EXPECT_TRUE(pty.WaitFor("The code goes to only-phone."));
  EXPECT_STREQ(block.deviceName, "only-phone");

  // With all three kinds off there is nothing to choose, so the dialog fails at once instead of
  // waiting for a number.
  block.oobSms = false;
  Running<LaunchResult> none(gui.get(), [this] { return gui->ShowOobTypeChoice(&block); });
  EXPECT_EQ(none.Get(), LAUNCH_FAIL);
}

TEST_F(TerminalGuiOnPty, TheCodeIsNotShownAndAnEmptyLineAsksForANewOne) {
  std::strcpy(block.deviceName, "phone-a");
  Running<LaunchResult> entry(gui.get(), [this] { return gui->ShowOobCodeEntry(&block, false); });
  ASSERT_TRUE(pty.WaitFor("sent to phone-a"));
  ASSERT_TRUE(pty.WaitFor("One-time code: "));
  pty.Type("493817\r");
  EXPECT_EQ(entry.Get(), LAUNCH_SUCCESS);
  EXPECT_STREQ(block.oobCode, "493817");
  // Looks through all the output so far, so an echo at any moment of the entry would be found.
  EXPECT_EQ(pty.Shown().find("493817"), std::string::npos);

  // With retry set, the dialog first says that the last code was refused. An empty line then means
  // a request for a new code, not an empty code.
  Running<LaunchResult> again(gui.get(), [this] { return gui->ShowOobCodeEntry(&block, true); });
  ASSERT_TRUE(pty.WaitFor("That code was not accepted."));
  ASSERT_TRUE(pty.WaitFor("One-time code: "));
  pty.Type("\r");
  EXPECT_EQ(again.Get(), LAUNCH_RESENDOOB);
}

TEST_F(TerminalGuiOnPty, ErrorDialogShowsServerTextSafelyAndOffersAChoice) {
  // In the first row x is not an accepted answer, so the question comes again and r starts over.
  // The second row shows that the whole word quit works too. In the third, Enter alone ends the
  // dialog because clientUpdated leaves no other choice.
  const struct {
    std::string answers;
    bool clientUpdated;
    LaunchResult result;
  } cases[] = {
      {"x\rr\r", false, LAUNCH_STARTOVER},
      {"quit\r", false, LAUNCH_EXIT},
      {"\r", true, LAUNCH_EXIT},  // updated files: only quitting helps
  };
  for (const auto& c : cases) {
    Running<LaunchResult> error(gui.get(), [&] {
      // The detail holds a clear-screen and a set-title sequence. They must come out as readable
      // text, with \x1b and \x07 spelled out, so that a message from the server cannot control the
      // terminal.
      return gui->ShowErrorDialog("Authentication failed. (2)", 3, 2,
                                  "Reason: \x1b[2J\x1b]0;owned\x07gone", c.clientUpdated);
    });
    ASSERT_TRUE(pty.WaitFor("Error: Authentication failed. (2)"));
    ASSERT_TRUE(pty.WaitFor("Reason: \\x1b[2J\\x1b]0;owned\\x07gone"));
    ASSERT_TRUE(pty.WaitFor("Server environment: quality assurance"));
    ASSERT_TRUE(pty.WaitFor(c.clientUpdated ? "Press Enter to quit: " : "to quit: "));
    pty.Type(c.answers);
    EXPECT_EQ(error.Get(), c.result) << c.answers;
  }
  // Covers the output of all three rounds, including what the dialog writes itself: no raw escape
  // byte at all.
  EXPECT_EQ(pty.Shown().find('\x1b'), std::string::npos);
}

TEST_F(TerminalGuiOnPty, UpdateNoticeNamesVersionsDownloadPageAndNotesSafely) {
  // Called straight from the test thread, since the notice waits for no key. The offered version
  // carries control sequences and must be shown spelled out, like the server text in the error
  // dialog.
  gui->ShowUpdateAvailable("Brisolt Client.eng", "1.1.4.0\x1b[2J\x1b]0;owned\x07", "1.1.3.6",
                           "./.notes");
  ASSERT_TRUE(pty.WaitFor(
      "Update available: Brisolt Client.eng version 1.1.4.0\\x1b[2J\\x1b]0;owned\\x07 (this "
      "is 1.1.3.6)."));
  ASSERT_TRUE(pty.WaitFor(std::string("Download it from ") + BQ_DOWNLOAD_PAGE));
  ASSERT_TRUE(pty.WaitFor("Release notes saved in ./.notes"));
  gui->ShowInfo("Software Update", "You have the latest version.", 0);
  ASSERT_TRUE(pty.WaitFor("Software Update: You have the latest version."));
  EXPECT_EQ(pty.Shown().find('\x1b'), std::string::npos);
}

TEST_F(TerminalGuiOnPty, ProgressIsOneUpdatingBarUntilHidden) {
  auto progress = Progress();
  // Raw mode shows that the window has opened, so the updates that follow reach a running loop and
  // not one that is still starting.
  ASSERT_TRUE(pty.WaitForRawMode());
  // One ninth is 11.1 percent and is shown as 11%. The line end that comes with the text is
  // dropped, because the bar has to stay on its row.
  gui->SetProgressFraction(1.0f / 9);
  gui->SetProgressText("Establishing secure session with server.\r\n");
  ASSERT_TRUE(pty.WaitFor("11%  Establishing secure session with server."));
  // The setters may be called from any thread: they store the new state and wake the loop, which
  // does the drawing. After the join both changes are in place, so a redraw with 50% and the new
  // text must follow.
  std::thread other([this] {
    gui->SetProgressFraction(0.5f);
    gui->SetProgressText("Checking file manifest.\r\n");
  });
  other.join();
  ASSERT_TRUE(pty.WaitFor("\r[#########"));
  ASSERT_TRUE(pty.WaitFor("50%  Checking file manifest."));
  std::thread hider([this] { gui->HideProgress(); });
  hider.join();
  EXPECT_EQ(progress.Get(), LAUNCH_SUCCESS);
  // Every redraw returned to the start of the same row.
  const std::string shown = pty.Shown();
  EXPECT_NE(shown.find('\n'), std::string::npos);
  // The first and the last line feed are the same one, so the whole run wrote exactly one, however
  // many times the bar was redrawn.
  EXPECT_EQ(shown.find('\n'), shown.rfind('\n')) << shown;
}

TEST_F(TerminalGuiOnPty, CtrlCClosesTheProgressWindow) {
  auto progress = Progress();
  ASSERT_TRUE(pty.WaitFor("0%"));
  // The x has no meaning here and is skipped; only the Ctrl-C after it ends the window, with
  // LAUNCH_EXIT where a hide gives LAUNCH_SUCCESS.
  pty.Type("x\x03");
  EXPECT_EQ(progress.Get(), LAUNCH_EXIT);
}

TEST_F(TerminalGuiOnPty, AHideBeforeTheWindowOpensIsLatchedUntilAnotherWindow) {
  gui->HideProgress();  // a fast failure on another thread
  // Nobody hides the window after this point, so it can return only because the earlier hide was
  // remembered. Without that the main thread would wait for a hide that has already happened.
  auto early = Progress();
  EXPECT_EQ(early.Get(), LAUNCH_SUCCESS);

  // This hide must not survive the error dialog. If it did, the next progress window would close
  // as soon as it opened and its status would never be seen.
  gui->HideProgress();  // stale: the error dialog and the next login come first
  Running<LaunchResult> error(gui.get(), [this] {
    return gui->ShowErrorDialog("Could not connect to server.", 1, 0, "", false);
  });
  ASSERT_TRUE(pty.WaitFor("to quit: "));
  pty.Type("r\r");
  EXPECT_EQ(error.Get(), LAUNCH_STARTOVER);
  auto progress = Progress();
  ASSERT_TRUE(pty.WaitFor("0%"));  // the window opened and stays
  // Together with the wait for 0% this shows a window that is open and still waiting, so the
  // success below comes from the new hide and not from the old one.
  EXPECT_FALSE(progress.Done());
  gui->HideProgress();
  EXPECT_EQ(progress.Get(), LAUNCH_SUCCESS);
}

TEST_F(TerminalGuiOnPty, ProxyCredentialsFromAnotherThreadTakeOverTheProgressBar) {
  auto progress = Progress();
  gui->SetProgressText("Connecting to proxy.\r\n");
  ASSERT_TRUE(pty.WaitFor("Connecting to proxy."));

  struct Answer {
    bool given;
    std::string user;
    std::string password;
  };
  // The buffers start as x and y, so the empty strings expected after a refusal show that the call
  // cleared them and did not just leave them alone.
  const auto ask = [this] {
    char user[256] = "x";
    char password[256] = "y";
    const bool given = gui->AskProxyCredentials(user, sizeof user, password, sizeof password);
    return Answer{given, user, password};
  };
  // The asking thread only posts its request and waits; the progress loop shows the prompt, as it
  // is the one using the terminal. Ctrl-C here refuses the credentials but must not close the
  // progress window, which Done confirms below.
  auto refused = std::async(std::launch::async, ask);
  ASSERT_TRUE(pty.WaitFor("Proxy user name: "));
  pty.Type("\x03");
  // Waits with a limit before get, so a lost answer is reported as a failed check at this point.
  ASSERT_EQ(refused.wait_for(seconds(20)), std::future_status::ready);
  const Answer none = refused.get();
  EXPECT_FALSE(none.given);
  EXPECT_EQ(none.user, "");
  EXPECT_EQ(none.password, "");
  ASSERT_TRUE(pty.WaitFor("Connecting to proxy."));  // the bar is back
  EXPECT_FALSE(progress.Done());

  // A second request in the same window shows that the loop is ready to serve again after a
  // refusal, and that the typed values reach the buffers of the asking thread.
  auto given = std::async(std::launch::async, ask);
  ASSERT_TRUE(pty.WaitFor("Proxy user name: "));
  pty.Type("bob\r");
  ASSERT_TRUE(pty.WaitFor("Proxy password: "));
  pty.Type("s3cret\r");
  ASSERT_EQ(given.wait_for(seconds(20)), std::future_status::ready);
  const Answer answer = given.get();
  EXPECT_TRUE(answer.given);
  EXPECT_EQ(answer.user, "bob");
  EXPECT_EQ(answer.password, "s3cret");

  gui->SetProgressText("Checking file manifest.\r\n");
  ASSERT_TRUE(pty.WaitFor("Checking file manifest."));
  gui->HideProgress();
  EXPECT_EQ(progress.Get(), LAUNCH_SUCCESS);
  // The password prompt is served from inside the progress loop, so this also checks that no
  // redraw of the bar lets the typed text appear.
  EXPECT_EQ(pty.Shown().find("s3cret"), std::string::npos);
}

TEST_F(TerminalGuiOnPty, DeactivateEndsAPromptOnAnotherThreadAndShowsNothingMore) {
  // No progress window is open this time, so there is no loop to hand the prompt to.
  auto asking = std::async(std::launch::async, [this] {
    char user[256];
    char password[256];
    return gui->AskProxyCredentials(user, sizeof user, password, sizeof password);
  });
  ASSERT_TRUE(pty.WaitFor("Proxy user name: "));
  // Comes from the test thread while the other one sits in the prompt. The prompt must end and
  // report that no credentials were given, although no key was typed.
  gui->Deactivate();
  ASSERT_EQ(asking.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_FALSE(asking.get());
  // From here on dialogs return at once, so they can run on the test thread without the risk of
  // waiting for keys.
  EXPECT_EQ(gui->ShowLogin(&block), LAUNCH_EXIT);
  EXPECT_EQ(gui->ShowProgress(&block), LAUNCH_EXIT);
  gui->Deactivate();  // twice is harmless
}

// Save and open dialogs in a download folder of their own.
class TerminalGuiFiles : public TerminalGuiOnPty {
 protected:
  // Sets up the pty first, then a home folder with a download folder inside it. The old
  // environment values are saved before they are changed, as TearDown can only restore what
  // Remember has stored.
  void SetUp() override {
    TerminalGuiOnPty::SetUp();
    // A writable array, because mkdtemp puts the real name in place of the six X characters.
    char pattern[] = "/tmp/bqguifilesXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home = pattern;
    downloads = home + "/dl";
    ASSERT_EQ(mkdir(downloads.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((downloads + "/sub").c_str(), 0700), 0);
    std::ofstream(downloads + "/exists.pdf") << "old";
    std::ofstream(downloads + "/in.txt") << "upload me";
    Remember("HOME");
    Remember("XDG_DOWNLOAD_DIR");
    Remember("XDG_CONFIG_HOME");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DOWNLOAD_DIR", downloads.c_str(), 1);
    // Without this variable the configuration is looked up in .config under the new home, so the
    // settings of whoever runs the tests have no influence.
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value.second) {
        setenv(name.c_str(), value.first.c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::filesystem::remove_all(home);
  }
  // Keeps a flag beside the value, because a variable that was unset must be unset again and not
  // left set to an empty string.
  void Remember(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    saved[name] = {value != nullptr ? value : "", value != nullptr};
  }

  struct Choice {
    bool chosen;
    std::string path;
  };
  // The name and size are captured by value, since the body goes on running after Save has
  // returned.
  Running<Choice> Save(std::string suggested, int size = 256) {
    return Running<Choice>(gui.get(), [this, suggested, size] {
      // Filled with x and without a closing zero, so the path reads correctly afterwards only if
      // the dialog ends the string itself.
      std::vector<char> path(static_cast<size_t>(size), 'x');
      const bool chosen = gui->ChooseSaveFile(suggested.c_str(), path.data(), size);
      return Choice{chosen, path.data()};
    });
  }

  std::string home;
  std::string downloads;
  std::map<std::string, std::pair<std::string, bool>> saved;
};

TEST_F(TerminalGuiFiles, SaveOffersOnlyASafeNameInTheDownloadFolder) {
  // The suggested name climbs out of the folder, carries an escape sequence and ends in a hidden
  // file name. The dialog shows it spelled out for the person to judge, but offers the plain name
  // download in its place.
  auto save = Save("../../.ssh/authorized_keys\x1b[8m/../.bashrc");
  ASSERT_TRUE(pty.WaitFor("sends a file: \"../../.ssh/authorized_keys\\x1b[8m/../.bashrc\""));
  ASSERT_TRUE(pty.WaitFor("Press Enter to save it as " + downloads + "/download"));
  ASSERT_TRUE(pty.WaitFor("Save as: "));
  pty.Type("\r");
  const Choice choice = save.Get();
  EXPECT_TRUE(choice.chosen);
  EXPECT_EQ(choice.path, downloads + "/download");
  EXPECT_TRUE(pty.WaitFor("Saving to " + downloads + "/download"));
}

TEST_F(TerminalGuiFiles, TypedPathsStartInTheDownloadFolder) {
  auto save = Save("report.pdf");
  ASSERT_TRUE(pty.WaitFor("Save as: "));
  // A relative path counts from the download folder and not from the working directory. The folder
  // nosuch does not exist there, so the dialog says so and asks again.
  pty.Type("nosuch/r.pdf\r");
  ASSERT_TRUE(pty.WaitFor("There is no folder " + downloads + "/nosuch."));
  pty.Type("sub\r");  // a folder: the offered name goes into it
  const Choice choice = save.Get();
  EXPECT_EQ(choice.path, downloads + "/sub/report.pdf");

  auto inHome = Save("report.pdf");
  ASSERT_TRUE(pty.WaitFor("Save as: "));
  pty.Type("~/mine.pdf\r");
  EXPECT_EQ(inHome.Get().path, home + "/mine.pdf");
}

TEST_F(TerminalGuiFiles, AnExistingFileIsReplacedOnlyWhenConfirmed) {
  auto save = Save("exists.pdf");
  ASSERT_TRUE(pty.WaitFor("Save as: "));
  pty.Type("\r");
  ASSERT_TRUE(pty.WaitFor("exists.pdf already exists. Replace it? [y/N]: "));
  // Enter alone means no and leads back to the path prompt, not out of the dialog. Only the y in
  // the second round lets the existing file be chosen.
  pty.Type("\r");
  ASSERT_TRUE(pty.WaitFor("Save as: "));
  pty.Type("\r");
  ASSERT_TRUE(pty.WaitFor("Replace it? [y/N]: "));
  pty.Type("y\r");
  EXPECT_EQ(save.Get().path, downloads + "/exists.pdf");
}

TEST_F(TerminalGuiFiles, APathLongerThanTheBufferIsRefused) {
  // Leaves 12 bytes after the folder, one of them for the closing zero. The slash and the 22
  // characters of the suggested name need 23, and the typed 16-letter name needs 17, so both are
  // refused; /short needs 6 and fits.
  const int size = static_cast<int>(downloads.size()) + 12;
  auto save = Save("a-rather-long-name.pdf", size);
  ASSERT_TRUE(pty.WaitFor("Type the path to save it to"));  // the offer would not fit
  pty.Type("\r");                                           // nothing to take: asks again
  ASSERT_TRUE(pty.WaitFor("Save as: "));
  pty.Type("abcdefghijklmnop\r");
  ASSERT_TRUE(pty.WaitFor("That path is too long"));
  pty.Type("short\r");
  const Choice choice = save.Get();
  EXPECT_TRUE(choice.chosen);
  EXPECT_EQ(choice.path, downloads + "/short");
}

TEST_F(TerminalGuiFiles, OpenTakesAnExistingFile) {
  Running<Choice> open(gui.get(), [this] {
    char path[256];
    // The file type filter is foreign text too, so its control byte must be shown spelled out.
    const bool chosen = gui->ChooseOpenFile("*.txt\x07", path, sizeof path);
    return Choice{chosen, path};
  });
  ASSERT_TRUE(pty.WaitFor("(file types: *.txt\\x07)"));
  ASSERT_TRUE(pty.WaitFor("File to upload: "));
  pty.Type("missing.txt\r");
  ASSERT_TRUE(pty.WaitFor("There is no readable file " + downloads + "/missing.txt."));
  pty.Type("in.txt\r");
  const Choice choice = open.Get();
  EXPECT_TRUE(choice.chosen);
  EXPECT_EQ(choice.path, downloads + "/in.txt");

  Running<Choice> cancelled(gui.get(), [this] {
    char path[256];
    const bool chosen = gui->ChooseOpenFile("", path, sizeof path);
    return Choice{chosen, path};
  });
  ASSERT_TRUE(pty.WaitFor("File to upload: "));
  // An empty line cancels this dialog. The save dialog, when it has nothing to offer, asks again
  // instead.
  pty.Type("\r");
  EXPECT_FALSE(cancelled.Get().chosen);
}

// Without a terminal: answers come as lines, and nothing but plain text is written.
TEST(TerminalGuiWithoutTty, AnswersLinesAndWritesNoEscapeCodes) {
  int in[2];
  int out[2];
  ASSERT_EQ(pipe(in), 0);
  // Reading must not block: the test itself keeps the write end open to the last, so reading an
  // empty pipe would otherwise wait for ever.
  ASSERT_EQ(pipe2(out, O_NONBLOCK), 0);
  // One line each for the login, the code entry and the error dialog. The write end is closed
  // after them, so the second login meets the end of input and returns LAUNCH_EXIT.
  const std::string answers = "alice\n493817\nr\n";
  ASSERT_EQ(write(in[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
  close(in[1]);
  std::string shown;
  {
    TerminalGui gui([&] {
      return std::make_unique<Terminal>(in[0], out[1], /*interactive=*/false, /*owned=*/false);
    });
    GuiExchangeBlock block = {};
    EXPECT_EQ(gui.ShowLogin(&block), LAUNCH_SUCCESS);
    EXPECT_STREQ(block.userName, "alice");
    EXPECT_EQ(gui.ShowOobCodeEntry(&block, false), LAUNCH_SUCCESS);
    EXPECT_STREQ(block.oobCode, "493817");

    // The status goes out as a plain line; the window closes once it was written.
    gui.SetProgressFraction(0.5f);
    gui.SetProgressText("Checking file manifest.\r\n");
    // Reads the output while ShowProgress holds the test thread, and hides the window once the
    // status line has arrived. After 20 seconds it hides the window anyway, so ShowProgress
    // returns and the checks below can report the failure. The string shown needs no lock, as the
    // test thread uses it only after the join.
    std::thread worker([&] {
      const auto deadline = std::chrono::steady_clock::now() + seconds(20);
      while (shown.find("[ 50%] Checking file manifest.\n") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        pollfd readable = {out[0], POLLIN, 0};
        if (poll(&readable, 1, 100) > 0) {
          char buffer[4096];
          const ssize_t got = read(out[0], buffer, sizeof buffer);
          if (got > 0) shown.append(buffer, static_cast<size_t>(got));
        }
      }
      gui.HideProgress();
    });
    const LaunchResult progress = gui.ShowProgress(&block);
    worker.join();
    EXPECT_EQ(progress, LAUNCH_SUCCESS);

    EXPECT_EQ(gui.ShowErrorDialog("Bad \x1b[1m news", 1, 0, "", false), LAUNCH_STARTOVER);
    EXPECT_EQ(gui.ShowLogin(&block), LAUNCH_EXIT);  // end of input
  }
  char buffer[8192];
  // Collects what the later dialogs wrote after the worker had stopped reading.
  const ssize_t got = read(out[0], buffer, sizeof buffer);
  if (got > 0) shown.append(buffer, static_cast<size_t>(got));
  EXPECT_NE(shown.find("[ 50%] Checking file manifest.\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("User name: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("One-time code: "), std::string::npos);
  EXPECT_NE(shown.find("Error: Bad \\x1b[1m news"), std::string::npos);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  // Without a terminal there is no row to redraw, so not even a carriage return may appear, and
  // the code must stay hidden here as well.
  EXPECT_EQ(shown.find('\r'), std::string::npos);
  EXPECT_EQ(shown.find("493817"), std::string::npos);
  close(in[0]);
  close(out[0]);
  close(out[1]);
}

}  // namespace
