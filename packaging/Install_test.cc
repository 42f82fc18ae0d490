// The installed tree as `cmake --install` stages it, and the launcher run from it with a home
// of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "BuildConfig.h"
#include "app/LaunchOptions.h"
#include "gui/testing/XServer.h"
#include "net/testing/TempDir.h"
#include "tests/e2e/ClientProcess.h"

namespace {

namespace fs = std::filesystem;

// Installs the build into a scratch stage, runs the installed launcher from there with a scratch
// home, and judges it by exit status, output and the files it leaves. SetUp makes a fresh install
// for each test, and Launch starts the launcher through env with HOME and XDG_DATA_HOME set. Many
// tests launch once to fill the client's folder, change that folder or the stage, and launch again
// to see what is kept, replaced or refused. The lock helpers let a test hold a launcher back on a
// second thread. The last tests check the script, manual pages and desktop entry without running
// the client.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Replaces the whole content and creates a missing file, but not a missing folder. The stream is
// flushed and closed on return, so a launcher started afterwards reads the new text.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Meaningful only for a path that exists: the status of a missing file carries perms::unknown,
// which has all bits set and would read as executable. Callers assert the file's presence first.
bool IsExecutable(const std::string& path) {
  return (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// A tree installed into a scratch DESTDIR with the package's prefix, and a scratch home.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CMake puts DESTDIR in front of the prefix, so the files land in the stage under usr while
    // the install itself still believes in /usr.
    const ProcessResult installed = RunProcess(
        "/usr/bin/env",
        {"DESTDIR=" + stage_.path(), CMAKE_PATH, "--install", BQ_BUILD_DIR, "--prefix", "/usr"},
        stage_.path(), {});
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
    // partial tree.
    ASSERT_EQ(installed.exitStatus, 0) << installed.output;
    prefix_ = stage_.Path("usr");
    // Must stay in step with the XDG_DATA_HOME that Launch passes: the launcher adds "/bqcli" to
    // it.
    folder_ = home_.path() + "/data/bqcli";
  }

  // Runs the installed launcher with the scratch home and XDG_DATA_HOME below it.
  ProcessResult Launch(const std::vector<std::string>& args,
                       std::vector<std::string> environment = {}) {
    std::vector<std::string> command = {"HOME=" + home_.path(),
                                        "XDG_DATA_HOME=" + home_.path() + "/data"};
    // env applies its assignments from left to right, so a test that passes its own XDG_DATA_HOME
    // overrides the one above. The first word without "=" is the program to run, which is why the
    // launcher's path comes after them.
    command.insert(command.end(), environment.begin(), environment.end());
    command.push_back(prefix_ + "/bin/bqcli");
    command.insert(command.end(), args.begin(), args.end());
    return RunProcess("/usr/bin/env", command, home_.path(), {});
  }

  // Installed names a file in the staged package and InFolder its counterpart in the user's
  // folder, from which the client runs; the copy checks compare the two.
  std::string Installed(const std::string& name) const { return prefix_ + "/" + name; }
  std::string InFolder(const std::string& name) const { return folder_ + "/" + name; }

  TempDir stage_;
  TempDir home_;
  std::string prefix_;
  std::string folder_;
};

TEST_F(InstallTest, LaysOutThePackagersTree) {
  struct Entry {
    const char* path;
    // False makes no claim about the mode; only the file's presence is checked then.
    bool executable;
  };
  const Entry entries[] = {
      {"bin/bqcli", true},
      {"bin/bqserver", true},
      {"lib/bqcli/bqcli", true},
      {"lib/bqcli/screens.so", false},
      {"lib/bqcli/screens_scripted.so", false},
      {"lib/bqcli/plugins/libbqdisplay.so", false},
      {"lib/bqcli/plugins/libbqaudio.so", false},
      {"include/bq/ClientGui.h", false},
      {"include/bq/Plugin.h", false},
      {"share/bqcli/release", false},
      {"share/bqserver/demo/bqserver.json", false},
      {"share/bqserver/demo/client-files/demo-welcome.txt", false},
      {"share/bqserver/demo/notes/1.1.4.html", false},
      {"bin/bqserver-make-pki", true},
      {"lib/bqserver/make-test-pki", true},
      {"share/man/man1/bqcli.1.gz", false},
      {"share/man/man1/bqserver.1.gz", false},
      {"share/man/man1/bqserver-make-pki.1.gz", false},
      {"share/applications/bqcli.desktop", false},
      {"share/icons/hicolor/scalable/apps/bqcli.svg", false},
      {"share/doc/bqcli/copyright", false},
      {"share/doc/bqserver/changelog.gz", false},
  };
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.path);
    ASSERT_TRUE(fs::is_regular_file(Installed(entry.path)));
    if (entry.executable) {
      EXPECT_TRUE(IsExecutable(Installed(entry.path)));
    }
  }
  EXPECT_EQ(ReadFile(Installed("share/bqcli/release")), std::string(BQ_RELEASE) + "\n");
  // The machine's own certificate comes from the service, never from a package; the test PKI
  // is for development only.
  EXPECT_FALSE(fs::exists(Installed("lib/bqcli/specific_client.pem")));
  EXPECT_FALSE(fs::exists(Installed("lib/bqcli/ca.key")));

  // A RUNPATH of $ORIGIN makes the loader search the directory of the running binary, so the copy
  // in the user's folder finds the libraries beside it and not those of the package. The text
  // matched includes readelf's own column spacing, and an old-style RPATH entry would not match.
  const ProcessResult dynamic =
      RunProcess("/usr/bin/readelf", {"-d", Installed("lib/bqcli/bqcli")}, stage_.path(), {});
  ASSERT_EQ(dynamic.exitStatus, 0) << dynamic.output;
  EXPECT_NE(dynamic.output.find("(RUNPATH)            Library runpath: [$ORIGIN]"),
            std::string::npos)
      << dynamic.output;
}

TEST_F(InstallTest, FirstRunCopiesTheTreeAndWritesTheInstallLog) {
  const ProcessResult r = Launch({"--versionfile"});
  ASSERT_EQ(r.exitStatus, 0) << r.output;
  EXPECT_EQ(r.output, "");
  // The client ran in the folder.
  EXPECT_EQ(ReadFile(InFolder("VERSION")), std::string(CLIENT_VERSION_STRING) + "\n");

  for (const char* name : {"bqcli", "screens.so", "screens_scripted.so", "plugins/libbqdisplay.so",
                           "plugins/libbqaudio.so"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::is_regular_file(InFolder(name)));
    // The assertion above has to come first: ReadFile gives an empty text for a missing file, so
    // two missing files would compare equal.
    EXPECT_EQ(ReadFile(InFolder(name)), ReadFile(Installed(std::string("lib/bqcli/") + name)));
  }
  EXPECT_TRUE(IsExecutable(InFolder("bqcli")));
  // The mask keeps the nine permission bits, which must be exactly 0700; a folder left at 0755
  // would fail.
  EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);
  // This record is what a later start compares with the installed release to decide whether to
  // replace files.
  EXPECT_EQ(ReadFile(InFolder(".installed-release")), std::string(BQ_RELEASE) + "\n");
  EXPECT_EQ(ReadFile(home_.Path(BQ_INSTALL_LOG_NAME)), "LASTINSTALLPATH=" + folder_ + "\n");

  // The client's own lookup reads the folder back from it.
  const std::string savedHome = getenv("HOME") != nullptr ? getenv("HOME") : "";
  // The lookup runs in this test process and not in a child, so HOME is changed here. The check
  // after it is an EXPECT, because an ASSERT would return before HOME is put back.
  setenv("HOME", home_.path().c_str(), 1);
  EXPECT_EQ(FindInstallDirectory(BQ_LAUNCH_HOST), folder_ + "/");
  setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(InstallTest, TheClientRunsInTheFolderAndFindsItsModuleThere) {
  // This launch fills the folder. The next one finds the same release recorded, so the launcher
  // leaves the swapped screens.so in place.
  ASSERT_EQ(Launch({"--versionfile"}).exitStatus, 0);
  // Without a script the scripted module leaves the login at once: no server is contacted.
  fs::copy_file(InFolder("screens_scripted.so"), InFolder("screens.so"),
                fs::copy_options::overwrite_existing);
  std::vector<std::string> environment = {"BQ_UPDATE_CONTROL=none", "BQ_GUI_SCRIPT=/nonexistent"};
  // A sanitizer's dlopen stands between the client and the loader, so its RUNPATH is not
  // consulted there (the RUNPATH itself is checked in LaysOutThePackagersTree).
  if (BQ_SANITIZED) environment.push_back("LD_LIBRARY_PATH=" + folder_);
  const ProcessResult r = Launch({}, environment);
  EXPECT_EQ(r.exitStatus, 0) << r.output;
  EXPECT_NE(r.output.find(" INFO: Launcher DLL is good.\n"), std::string::npos) << r.output;
  EXPECT_NE(ReadFile(InFolder("session.log")).find(" INFO: Running Brisolt client build "),
            std::string::npos);
  EXPECT_TRUE(fs::exists(InFolder("bqcli.lock")));
}

TEST_F(InstallTest, TheSameReleaseKeepsWhatTheClientReplacedAndRestoresWhatIsMissing) {
  ASSERT_EQ(Launch({"--versionfile"}).exitStatus, 0);
  WriteFile(InFolder("plugins/libbqdisplay.so"), "replaced by the client");
  fs::remove(InFolder("plugins/libbqaudio.so"));

  const ProcessResult r = Launch({"--versionfile"});
  ASSERT_EQ(r.exitStatus, 0) << r.output;
  // With equal releases, presence alone decides: a file that exists is kept whatever it holds, and
  // a missing one is copied again.
  EXPECT_EQ(ReadFile(InFolder("plugins/libbqdisplay.so")), "replaced by the client");
  EXPECT_EQ(ReadFile(InFolder("plugins/libbqaudio.so")),
            ReadFile(Installed("lib/bqcli/plugins/libbqaudio.so")));
}

// The release copied last against the installed one: only a newer installed release replaces
// what the client changed.
TEST_F(InstallTest, OnlyANewerInstalledReleaseReplacesTheClientsFiles) {
  struct Case {
    const char* copied;
    const char* installed;
    bool replaces;
  };
  const Case cases[] = {
      {"1.1.3", "1.1.4", true},    {"1.1.3", "1.1.3", false}, {"1.1.3", "1.1.2", false},
      {"1.1.9", "1.1.10", true},   {"1.2", "1.1.9", false},   {"1.1.3", "1.1.3.1", true},
      {"1.1.3.1", "1.1.3", false}, {"1.10.0", "2.0.0", true},
  };
  ASSERT_EQ(Launch({"--versionfile"}).exitStatus, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.copied) + " -> " + c.installed);
    // Both sides of the comparison are read from files, so a case is set up by rewriting them,
    // with no new install. Each case sets all three files and so does not depend on the one
    // before.
    WriteFile(InFolder(".installed-release"), std::string(c.copied) + "\n");
    WriteFile(Installed("share/bqcli/release"), std::string(c.installed) + "\n");
    WriteFile(InFolder("screens.so"), "replaced by the client");

    const ProcessResult r = Launch({"--versionfile"});
    ASSERT_EQ(r.exitStatus, 0) << r.output;
    // The left side is true when the client's text survived. For 1.1.3 against 1.1.2 it survives,
    // and !replaces is true as well; for 1.1.3 against 1.1.4 both are false.
    EXPECT_EQ(ReadFile(InFolder("screens.so")) == "replaced by the client", !c.replaces);
    // The record follows the installed release even when that is older: after 1.1.3 against 1.1.2
    // it reads 1.1.2, though no file was replaced.
    EXPECT_EQ(ReadFile(InFolder(".installed-release")), std::string(c.installed) + "\n");
  }
}

TEST_F(InstallTest, TheFolderFollowsXdgDataHome) {
  struct Case {
    const char* setting;  // nullptr: unset
    std::string folder;
  };
  const Case cases[] = {
      {nullptr, home_.path() + "/.local/share/bqcli"},
      {"", home_.path() + "/.local/share/bqcli"},
      {"relative/data", home_.path() + "/.local/share/bqcli"},  // not absolute: ignored
      {"ABS", home_.path() + "/elsewhere/bqcli"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "(unset)");
    // Launch cannot serve here because it sets XDG_DATA_HOME each time. The -u option removes an
    // inherited value, so the nullptr case really runs with the variable unset.
    std::vector<std::string> command = {"-u", "XDG_DATA_HOME", "HOME=" + home_.path()};
    if (c.setting != nullptr) {
      // "ABS" is a marker for an absolute path below the scratch home, which is known only at run
      // time.
      const std::string value =
          std::string(c.setting) == "ABS" ? home_.path() + "/elsewhere" : c.setting;
      command.push_back("XDG_DATA_HOME=" + value);
    }
    command.insert(command.end(), {prefix_ + "/bin/bqcli", "--versionfile"});
    const ProcessResult r = RunProcess("/usr/bin/env", command, home_.path(), {});
    ASSERT_EQ(r.exitStatus, 0) << r.output;
    EXPECT_TRUE(fs::is_regular_file(c.folder + "/bqcli"));
    // The home is shared by the cases, so a match on the whole file also shows that the line is
    // replaced and not appended.
    EXPECT_EQ(ReadFile(home_.Path(BQ_INSTALL_LOG_NAME)), "LASTINSTALLPATH=" + c.folder + "\n");
    // The first three cases expect the same folder; without the removal, the second and third
    // would pass on the first one's copy.
    fs::remove_all(c.folder);
  }
}

TEST_F(InstallTest, TheInstallLogKeepsOtherLinesAndNamesOnlyAFolderTheClientCanRead) {
  WriteFile(home_.Path(BQ_INSTALL_LOG_NAME), "LASTINSTALLPATH=/old/place\nOTHER=1\n");
  ASSERT_EQ(Launch({"--versionfile"}).exitStatus, 0);
  // The path line is rewritten where it stood, and the unrelated line after it is untouched.
  EXPECT_EQ(ReadFile(home_.Path(BQ_INSTALL_LOG_NAME)),
            "LASTINSTALLPATH=" + folder_ + "\nOTHER=1\n");

  // The lookup stops a path at the first byte outside ASCII: such a folder is not named, and
  // the client keeps the feed in its working directory, the folder itself.
  const ProcessResult r =
      Launch({"--versionfile"}, {"XDG_DATA_HOME=" + home_.path() + "/caf\xC3\xA9"});
  ASSERT_EQ(r.exitStatus, 0) << r.output;
  EXPECT_NE(r.output.find("bqcli: not naming "), std::string::npos) << r.output;
  EXPECT_TRUE(fs::is_regular_file(home_.path() + "/caf\xC3\xA9/bqcli/bqcli"));
  // The earlier path line is dropped, not left naming the previous folder, while the folder with
  // the accented name is still filled and used.
  EXPECT_EQ(ReadFile(home_.Path(BQ_INSTALL_LOG_NAME)), "OTHER=1\n");
}

TEST_F(InstallTest, ALauncherThatCannotPrepareTheFolderSaysWhyAndFails) {
  // Creating a folder below a regular file fails for every user, root included, which a folder
  // without write permission would not guarantee.
  WriteFile(home_.Path("file"), "not a folder");
  const ProcessResult r = Launch({"--versionfile"}, {"XDG_DATA_HOME=" + home_.Path("file")});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.output.find("bqcli: cannot create " + home_.Path("file")), std::string::npos)
      << r.output;
}

TEST_F(InstallTest, VersionAndHelpAnswerWithoutCopyingOrWriting) {
  struct Case {
    const char* argument;
    std::string output;
  };
  const Case cases[] = {
      {"--version", std::string(CLIENT_VERSION_STRING) + "\n"},
      {"VERSION", std::string(CLIENT_VERSION_STRING) + "\n"},
      {"--help", "\nUsage:  bqcli "},
      {"help", "\nUsage:  bqcli "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    const ProcessResult r = Launch({c.argument});
    ASSERT_EQ(r.exitStatus, 0) << r.output;
    // Only the start is compared, so the help text may go on after its usage line. An output
    // shorter than expected gives a shorter substring and fails the check.
    EXPECT_EQ(r.output.substr(0, c.output.size()), c.output);
    // The same home serves all four cases and must stay empty, with neither a data folder nor an
    // install log.
    EXPECT_TRUE(fs::is_empty(home_.path()));
  }
}

// A copy that fails halfway (here a file-size limit) leaves no half file in place and no
// record of the release: the launcher says so and fails, and the next start copies again.
TEST_F(InstallTest, AFailedCopyLeavesNoHalfFileAndTheNextStartRepairsIt) {
  // The client is far larger than 100 KiB (dash counts the limit in 512-byte blocks).
  ASSERT_GT(fs::file_size(Installed("lib/bqcli/bqcli")), 200u * 1024);
  // The word after the script becomes $0 and the rest "$@", and exec hands the limit on to the
  // launcher and the programs it runs. 200 blocks of 512 bytes are 102400 bytes; even a shell
  // counting in 1024-byte blocks would stop at 204800, which the client is asserted to exceed.
  std::vector<std::string> command = {
      "-c", "ulimit -f 200 && exec \"$@\"", "sh", "/usr/bin/env", "HOME=" + home_.path(),
      "XDG_DATA_HOME=" + home_.path() + "/data", prefix_ + "/bin/bqcli", "--versionfile"};
  const ProcessResult limited = RunProcess("/bin/sh", command, home_.path(), {});
  EXPECT_EQ(limited.exitStatus, 1) << limited.output;
  // The message is matched only up to the directory, so the test does not depend on which file
  // hits the limit first.
  EXPECT_NE(limited.output.find("bqcli: cannot copy " + Installed("lib/bqcli/")),
            std::string::npos)
      << limited.output;
  EXPECT_FALSE(fs::exists(InFolder(".installed-release")));
  EXPECT_FALSE(fs::exists(InFolder("VERSION")));  // the client did not run
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder_)) {
    const std::string name = entry.path().filename();
    SCOPED_TRACE(name);
    EXPECT_EQ(name.find(".launcher-copy."), std::string::npos);
    // Dot files are the launcher's own and have no counterpart in the package. The rfind at
    // position 0 tests only whether the name starts with a dot.
    if (!entry.is_regular_file() || name.rfind(".", 0) == 0) continue;
    // Whatever arrived is whole.
    const std::string relative = fs::relative(entry.path(), folder_);
    EXPECT_EQ(ReadFile(entry.path()), ReadFile(Installed("lib/bqcli/" + relative)));
  }

  ASSERT_EQ(Launch({"--versionfile"}).exitStatus, 0);
  for (const char* name : {"bqcli", "screens.so", "plugins/libbqdisplay.so"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(InFolder(name)), ReadFile(Installed(std::string("lib/bqcli/") + name)));
  }
  EXPECT_EQ(ReadFile(InFolder(".installed-release")), std::string(BQ_RELEASE) + "\n");
}

// Whether a process waits for the flock on the file of this inode (/proc/locks lists waiters
// with "->").
bool SomeoneWaitsForLock(ino_t inode) {
  std::ifstream locks("/proc/locks");
  // The inode ends a major:minor:inode field in /proc/locks. The colon and the space around it
  // keep inode 123 from matching 4123 or 1234.
  const std::string suffix = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(suffix) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Holds the launcher's lock of the running client, as a launcher whose client is still
// closing does.
class HeldRunLock {
 public:
  // O_CLOEXEC matters because the test starts launchers while holding the lock: a flock lasts
  // until the last copy of its descriptor is closed, so an inherited copy would keep it held after
  // Release.
  explicit HeldRunLock(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) {}
  ~HeldRunLock() { Release(); }
  // Blocks while another process holds the lock; false when the file could not be opened.
  bool Take() { return fd_ >= 0 && flock(fd_, LOCK_EX) == 0; }
  // Closing the descriptor drops the lock. Setting it to -1 makes a second call harmless, so the
  // destructor does not close a number that has been reused since.
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Gives 0 once the lock is released or when the file could not be opened, so it has to be asked
  // while the lock is held.
  ino_t Inode() const {
    struct stat st = {};
    return fstat(fd_, &st) == 0 ? st.st_ino : 0;
  }

 private:
  int fd_;
};

// A start while the last client is still closing waits for it, and runs.
TEST_F(InstallTest, AStartWhileTheLastClientClosesWaitsForIt) {
  ASSERT_EQ(Launch({"--versionfile"}).exitStatus, 0);
  // With the first run's file gone, a VERSION that appears later can only come from the second
  // client.
  fs::remove(InFolder("VERSION"));
  HeldRunLock closing(InFolder(".running.lock"));
  ASSERT_TRUE(closing.Take());
  ProcessResult second;
  // Launch returns only when the launcher has ended, so it needs a thread of its own. The result
  // is read only after the join.
  std::thread start([&] { second = Launch({"--versionfile"}, {"BQ_LAUNCHER_WAIT=60"}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Seeing the waiter in the kernel's list proves that the launcher reached the lock. After a
  // fixed sleep, a slow launcher could arrive once the lock was free and pass without ever
  // waiting.
  while (!SomeoneWaitsForLock(closing.Inode()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // These checks are EXPECTs so that the release and the join still follow; returning with a
  // joinable thread would end the whole test program.
  EXPECT_TRUE(SomeoneWaitsForLock(closing.Inode()));
  EXPECT_FALSE(fs::exists(InFolder("VERSION")));
  closing.Release();
  start.join();
  EXPECT_EQ(second.exitStatus, 0) << second.output;
  EXPECT_EQ(ReadFile(InFolder("VERSION")), std::string(CLIENT_VERSION_STRING) + "\n");
}

// A folder still in use after the wait: the refusal goes to standard error and, on a desktop,
// into a window.
TEST_F(InstallTest, ARefusalIsShownInAWindowOnADesktop) {
  if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xdotool")) {
    GTEST_SKIP() << "no Xvfb or xdotool";
  }
  ASSERT_EQ(Launch({"--versionfile"}).exitStatus, 0);
  fs::remove(InFolder("VERSION"));
  // The constructor also sets DISPLAY in this process, and the xdotool and ImageMagick commands
  // below rely on it to reach the server.
  XServer x;
  ASSERT_FALSE(x.display().empty());
  HeldRunLock running(InFolder(".running.lock"));
  ASSERT_TRUE(running.Take());
  ProcessResult second;
  std::thread start([&] {
    second = Launch({}, {"BQ_LAUNCHER_WAIT=1", "DISPLAY=" + x.display()});
  });
  const std::string window = XServer::FocusWindow("Brisolt Client");
  EXPECT_FALSE(window.empty());
  if (!window.empty()) {
    // 0 means that no picture was taken and 1 a window of a single colour, so more than 1 shows
    // that something was drawn in it.
    EXPECT_GT(XServer::Photograph(window, home_.Path("refusal.png")), 1);
    // Dismisses the message as a person would, before the join waits for the launcher to end.
    XServer::Xdo({"key", "--window", window, "Return"});
  }
  start.join();
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_NE(second.output.find("ERROR: The display agent for the secure remote browser is already "
                               "running.  You can only run one browser at a time.  Please close "
                               "the currently running Brisolt display agent and try again.\n"),
            std::string::npos)
      << second.output;
  // The lock is held until the end of the test, so the launcher must have given up without
  // starting the client.
  EXPECT_FALSE(fs::exists(InFolder("VERSION")));
}

TEST_F(InstallTest, TheLauncherIsPlainPosixSh) {
  if (!fs::exists("/usr/bin/shellcheck")) GTEST_SKIP() << "no shellcheck";
  // The -s option fixes the dialect to POSIX sh whatever the script's first line says, so
  // constructs known only to bash are reported. An exit status of 0 means no findings.
  const ProcessResult r =
      RunProcess("/usr/bin/shellcheck", {"-s", "sh", Installed("bin/bqcli")}, stage_.path(), {});
  EXPECT_EQ(r.exitStatus, 0) << r.output;
}

TEST_F(InstallTest, TheServicesManualPagesRenderWithoutWarnings) {
  for (const char* name : {"bqserver", "bqserver-make-pki"}) {
    SCOPED_TRACE(name);
    // -ww turns on all of groff's warnings, -z drops the formatted page and 2>&1 captures what is
    // left, so an empty output means no warnings. The page is passed as $1, which keeps its path
    // out of the script text.
    const ProcessResult groff = RunProcess(
        "/bin/sh", {"-c", "gzip -dc \"$1\" | groff -man -ww -z -Tutf8 2>&1", "sh",
                    Installed(std::string("share/man/man1/") + name + ".1.gz")},
        stage_.path(), {});
    EXPECT_EQ(groff.exitStatus, 0);
    EXPECT_EQ(groff.output, "");
  }
}

TEST_F(InstallTest, TheManualPageRendersWithoutWarnings) {
  const std::string page = Installed("share/man/man1/bqcli.1.gz");
  const ProcessResult groff =
      RunProcess("/bin/sh", {"-c", "gzip -dc \"$1\" | groff -man -ww -z -Tutf8 2>&1", "sh", page},
                 stage_.path(), {});
  EXPECT_EQ(groff.exitStatus, 0);
  EXPECT_EQ(groff.output, "");
  // -l formats this very file instead of searching the manual path, and MANWIDTH fixes the line
  // width so that the layout does not depend on the terminal.
  const ProcessResult man =
      RunProcess("/usr/bin/env", {"MANWIDTH=100", "man", "--warnings", "-l", page}, stage_.path(),
                 {"MAN_KEEP_FORMATTING="});
  ASSERT_EQ(man.exitStatus, 0) << man.output;
  for (const char* text : {"NAME", "SYNOPSIS", "OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS",
                           "BQ_UPDATE_CONTROL", "BQ_DISPLAY_AGENT", "BQ_AUDIO_SINK",
                           "BQ_GUI_SCRIPT", "XDG_DATA_HOME", "BQ_LAUNCHER_WAIT", BQ_LAUNCH_HOST, BQ_INSTALL_LOG_NAME}) {
    // An EXPECT lets one run report all the missing names.
    EXPECT_NE(man.output.find(text), std::string::npos) << text;
  }
}

TEST_F(InstallTest, TheDesktopEntryIsValid) {
  if (!fs::exists("/usr/bin/desktop-file-validate")) GTEST_SKIP() << "no desktop-file-validate";
  const ProcessResult r =
      RunProcess("/usr/bin/desktop-file-validate", {Installed("share/applications/bqcli.desktop")},
                 stage_.path(), {});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.output, "");
  const std::string entry = ReadFile(Installed("share/applications/bqcli.desktop"));
  // The newlines on both sides tie the match to a whole line, so "TryExec=bqcli" or "Exec=bqcli
  // --help" would not satisfy it.
  EXPECT_NE(entry.find("\nExec=bqcli\n"), std::string::npos);
  EXPECT_NE(entry.find("\nTerminal=false\n"), std::string::npos);  // the desktop windows
  EXPECT_NE(entry.find("\nIcon=bqcli\n"), std::string::npos);
}

}  // namespace
