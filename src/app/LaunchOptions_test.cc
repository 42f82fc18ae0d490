/*
 * Runs argument lists through ParseLaunchOptions, and checks the two installation-path helpers
 * against a scratch directory. The LaunchOptions constructor reads the environment before any
 * argument is parsed, and FindInstallDirectory looks for its log under HOME, so results depend on
 * process-wide variables. The fixtures therefore set those variables up before each test and reset
 * them afterwards.
 */
#include "app/LaunchOptions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "BuildConfig.h"

namespace {

// Adds the program name, which the parser skips: an empty list becomes argc 1, a count of 0, and
// takes the multi-argument form.
LaunchOptions Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "bqcli");
  return ParseLaunchOptions(static_cast<int>(args.size()), args.data());
}

class LaunchOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("BQLAUNCH_DEBUG");
    unsetenv("BQLAUNCH_SERVER");
  }
  // Tests set these variables for the whole process, so they are cleared again for whatever runs
  // next.
  void TearDown() override { SetUp(); }
};

// The port tells the paths apart: the multi-argument form sets it to 0 even when a number is
// given, while a single argument, or five of them, leaves the default 443.
TEST_F(LaunchOptionsTest, Grammar) {
  setenv("BQLAUNCH_SERVER", "env.host", 1);
  struct Case {
    std::vector<const char*> args;
    bool valid;
    int logLevel;
    int port;
    bool pingTest;
    const char* hostArg;
    const char* urlArg;
  } cases[] = {
      {{}, true, 2, 0, false, "env.host", ""},
      {{"DEBUG"}, true, 3, 443, false, "env.host", ""},
      {{"somehost"}, true, 2, 443, false, "env.host", ""},  // a lone host is not recorded
      {{"somehost", "443", "abcdef", "pingtest"}, true, 2, 0, true, "somehost", ""},
      {{"443", "bqs://launch/x", "nodebug"}, true, 2, 0, false, "env.host", "bqs://launch/x"},
      {{"host", "443", "k3v9q2m7x4", "debug"}, true, 3, 0, false, "host", ""},
      {{"a", "b", "c", "d", "e"}, false, 2, 443, false, "env.host", ""},
  };
  for (const Case& c : cases) {
    const LaunchOptions o = Parse(c.args);
    const std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(o.valid, c.valid) << name;
    EXPECT_EQ(o.logLevel, c.logLevel) << name;
    EXPECT_EQ(o.port, c.port) << name;
    EXPECT_EQ(o.pingTest, c.pingTest) << name;
    EXPECT_EQ(o.hostArg, c.hostArg) << name;
    EXPECT_EQ(o.urlArg, c.urlArg) << name;
    // No argument form fills the session ID: for "host 443 k3v9q2m7x4 debug" the backward scan
    // keeps k3v9q2m7x4 first, then replaces it with host.
    EXPECT_EQ(o.sessionId, "") << name;
    EXPECT_EQ(o.usageText, USAGE_TEXT);
  }
}

TEST_F(LaunchOptionsTest, SingleArgumentKeywords) {
  EXPECT_TRUE(Parse({"--collect"}).collectFactors);
  EXPECT_TRUE(Parse({"collect"}).collectFactors);
  EXPECT_TRUE(Parse({"--VERSION"}).showVersion);
  EXPECT_TRUE(Parse({"versionfile"}).writeVersionFile);
  EXPECT_TRUE(Parse({"--help"}).showHelp);
  // An empty value is enough, since the constructor only tests whether the variable exists.
  setenv("BQLAUNCH_DEBUG", "", 1);
  EXPECT_EQ(Parse({"--version"}).logLevel, 3);  // keeps the environment's level
  EXPECT_EQ(Parse({"nodebug"}).logLevel, 2);
  EXPECT_EQ(Parse({}).logLevel, 2);  // the multi-argument form overrides it
}

class InstallPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/bqhomeXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    home = dir;
    oldHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override { setenv("HOME", oldHome.c_str(), 1); }
  void WriteLog(const std::string& name, const std::string& content) {
    std::ofstream(home + name, std::ios::binary) << content;
  }

  std::string home;
  std::string oldHome;
};

TEST_F(InstallPathsTest, FindsTheLastInstallPath) {
  EXPECT_EQ(FindInstallDirectory(BQ_LAUNCH_HOST), ".");  // no install log

  WriteLog("/.Brisolt.install.log", "X=1\nLASTINSTALLPATH=" + home + "\nOTHER=2\n");
  EXPECT_EQ(FindInstallDirectory(BQ_LAUNCH_HOST), home + "/");
  EXPECT_EQ(FindInstallDirectory("qa.host"), ".");  // reads the QA log instead

  WriteLog("/.Brisolt.QA.install.log", "LASTINSTALLPATH=" + home + "/missing\n");
  EXPECT_EQ(FindInstallDirectory("qa.host"), ".");

  ASSERT_EQ(mkdir((home + "/caf").c_str(), 0700), 0);
  // The byte 0xC3 is negative as a signed char, so copying stops after "caf". That shortened
  // directory has to exist, or the result would be ".".
  WriteLog("/.Brisolt.Eng.install.log", "LASTINSTALLPATH=" + home + "/caf\xC3\xA9/x\n");
  EXPECT_EQ(FindInstallDirectory(BQ_DEV_LAUNCH_HOST), home + "/caf/");

  WriteLog("/.Brisolt.install.log", "no key here");
  EXPECT_EQ(FindInstallDirectory(BQ_LAUNCH_HOST), ".");
}

TEST_F(InstallPathsTest, MakeDirectoriesCreatesAllButTheFileName) {
  EXPECT_EQ(MakeDirectories(home + "/outer/inner/file.bin"), 0);
  struct stat info;
  EXPECT_EQ(stat((home + "/outer/inner").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_NE(stat((home + "/outer/inner/file.bin").c_str(), &info), 0);

  EXPECT_EQ(MakeDirectories(home + "/outer/inner/again.bin"), 0);  // existing: no failure
  EXPECT_EQ(MakeDirectories("nofile"), 0);                         // no slash, nothing made

  std::ofstream(home + "/plain") << "x";
  // The regular file "plain" makes mkdir fail with EEXIST but is no directory, and creating "sub"
  // beneath it then fails too, which ends the loop with -1.
  EXPECT_EQ(MakeDirectories(home + "/plain/sub/file"), -1);
}

}  // namespace
