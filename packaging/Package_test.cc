// The Debian packages built by cpack from the install rules: checked by lintian, unpacked into
// a scratch root and run from there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "BuildConfig.h"
#include "gui/testing/XServer.h"
#include "net/testing/TempDir.h"
#include "tests/e2e/ClientProcess.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Both packages, built once for every test of the program.
class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new TempDir;
    const ProcessResult built = RunProcess(
        CPACK_PATH,
        {"-G", "DEB", "--config", BQ_BUILD_DIR "/CPackConfig.cmake", "-B", work_->Path("out")},
        work_->path(), {}, 600);
    cpackOutput_ = built.output;
    if (built.exitStatus != 0) return;
    for (const fs::directory_entry& entry : fs::directory_iterator(work_->Path("out"))) {
      const std::string name = entry.path().filename();
      if (entry.path().extension() != ".deb") continue;
      const std::string package = name.substr(0, name.find('_'));
      debs_[package] = entry.path();
      RunProcess("/usr/bin/dpkg-deb", {"-x", entry.path(), work_->Path("root-" + package)},
                 work_->path(), {});
    }
  }
  static void TearDownTestSuite() {
    delete work_;
    work_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(debs_.count("bqcli"), 1u) << cpackOutput_;
    ASSERT_EQ(debs_.count("bqserver"), 1u) << cpackOutput_;
  }

  static std::string Root(const std::string& package, const std::string& path) {
    return work_->Path("root-" + package) + "/" + path;
  }
  static std::string Field(const std::string& package, const std::string& field) {
    return RunProcess("/usr/bin/dpkg-deb", {"-f", debs_[package], field}, work_->path(), {})
        .output;
  }

  static TempDir* work_;
  static std::string cpackOutput_;
  static std::map<std::string, std::string> debs_;
};

TempDir* PackageTest::work_ = nullptr;
std::string PackageTest::cpackOutput_;
std::map<std::string, std::string> PackageTest::debs_;

TEST_F(PackageTest, BothPackagesHaveTheirFieldsAndDependencies) {
  for (const std::string package : {"bqcli", "bqserver"}) {
    SCOPED_TRACE(package);
    const std::string file = fs::path(debs_[package]).filename();
    EXPECT_EQ(file.rfind(package + "_" + BQ_RELEASE + "_", 0), 0u) << file;
    EXPECT_EQ(Field(package, "Package"), package + "\n");
    EXPECT_EQ(Field(package, "Version"), std::string(BQ_RELEASE) + "\n");
    EXPECT_EQ(Field(package, "Section"), "net\n");
    EXPECT_EQ(Field(package, "Maintainer"), "bqcli developers <bqcli@brisolt.test>\n");
    // The dependencies come from the libraries the binaries link.
    const std::string depends = Field(package, "Depends");
    for (const char* library : {"libssl3", "libprotobuf", "libpocofoundation", "libc6"}) {
      EXPECT_NE(depends.find(library), std::string::npos) << library << depends;
    }
  }
  // What the client loads at run time: the desktop windows (GTK) and the viewer (gtk-vnc).
  const std::string depends = Field("bqcli", "Depends");
  if (BQ_HAS_GTK) {
    EXPECT_NE(depends.find("libgtk-3-0"), std::string::npos) << depends;
  }
  if (BQ_HAS_VIEWER) {
    EXPECT_NE(depends.find("libgtk-vnc-2.0-0"), std::string::npos) << depends;
  }
  EXPECT_NE(Field("bqserver", "Depends").find("openssl"), std::string::npos);
  // The client's libraries are private: no maintainer script runs ldconfig.
  const ProcessResult control =
      RunProcess("/usr/bin/dpkg-deb", {"-I", debs_["bqcli"]}, work_->path(), {});
  EXPECT_EQ(control.output.find("postinst"), std::string::npos) << control.output;
}

// Each package passes lintian's pedantic checks without an error or a warning. The info tags
// that stay: the demo's served files look like documentation to lintian, the client's fixed
// texts hold words its spelling list knows otherwise, and a build without BQ_HARDEN lacks the
// hardening.
TEST_F(PackageTest, LintianFindsNoErrorOrWarning) {
  if (!fs::exists("/usr/bin/lintian")) GTEST_SKIP() << "no lintian";
  // Packages are released from a plain build; a sanitizer's runtime is no part of them.
  if (BQ_SANITIZED) GTEST_SKIP() << "lintian checks the plain build's packages";
  const ProcessResult lint = RunProcess(
      "/usr/bin/lintian", {"--pedantic", "-I", "--no-tag-display-limit", debs_["bqcli"],
                           debs_["bqserver"]},
      work_->path(), {}, 600);
  std::istringstream lines(lint.output);
  std::string tags;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) tags += line + "\n";
    // Lintian names a library that calls no function with a buffer size known when compiled
    // (so nothing to fortify) as if it were unfortified; the client itself must not be.
    if (BQ_HARDEN && line.find(" hardening-") != std::string::npos &&
        (line.find(" hardening-no-fortify-functions ") == std::string::npos ||
         line.find("[usr/lib/bqcli/bqcli]") != std::string::npos ||
         line.find("[usr/bin/bqserver]") != std::string::npos)) {
      tags += line + "\n";
    }
    if (line.find("binary-has-unneeded-section") != std::string::npos) tags += line + "\n";
  }
  EXPECT_EQ(tags, "") << lint.output;
  EXPECT_NE(lint.exitStatus, -1) << lint.output;
}

TEST_F(PackageTest, TheClientPackageHoldsTheClientItsModulesPluginsAndViewer) {
  std::vector<std::string> files = {
      "usr/bin/bqcli",
      "usr/lib/bqcli/bqcli",
      "usr/lib/bqcli/screens.so",
      "usr/lib/bqcli/screens_scripted.so",
      "usr/lib/bqcli/plugins/libbqdisplay.so",
      "usr/lib/bqcli/plugins/libbqaudio.so",
      "usr/share/man/man1/bqcli.1.gz",
      "usr/share/applications/bqcli.desktop",
      "usr/share/icons/hicolor/scalable/apps/bqcli.svg",
      "usr/share/doc/bqcli/copyright",
      "usr/share/doc/bqcli/changelog.gz",
  };
  if (BQ_HAS_GTK) files.push_back("usr/lib/bqcli/screens_gtk.so");
  if (BQ_HAS_VIEWER) files.push_back("usr/lib/bqcli/bqviewer");
  for (const std::string& file : files) {
    EXPECT_TRUE(fs::is_regular_file(Root("bqcli", file))) << file;
  }
  EXPECT_FALSE(fs::exists(Root("bqcli", "usr/bin/bqserver")));
  const std::string entry = ReadFile(Root("bqcli", "usr/share/applications/bqcli.desktop"));
  EXPECT_NE(entry.find("\nTerminal=false\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=bqcli\n"), std::string::npos) << entry;
}

// With a scratch home on a desktop: --version writes nothing, and a start shows the desktop
// login with the viewer beside the client.
TEST_F(PackageTest, TheInstalledClientShowsTheDesktopLogin) {
  TempDir home;
  const std::string launcher = Root("bqcli", "usr/bin/bqcli");
  const ProcessResult version = RunProcess(
      "/usr/bin/env", {"-u", "XDG_DATA_HOME", "HOME=" + home.path(), launcher, "--version"},
      home.path(), {});
  ASSERT_EQ(version.exitStatus, 0) << version.output;
  EXPECT_EQ(version.output, std::string(CLIENT_VERSION_STRING) + "\n");
  EXPECT_TRUE(fs::is_empty(home.path()));

  // GTK under a sanitizer needs the suppressions of the desktop windows' own tests.
  if (BQ_SANITIZED) GTEST_SKIP() << "the desktop run is for the plain build";
  if (!BQ_HAS_GTK) GTEST_SKIP() << "no desktop windows in this build";
  XServer x;
  ASSERT_FALSE(x.display().empty());
  ProcessResult run;
  std::thread client([&] {
    run = RunProcess("/usr/bin/env",
                     {"-u", "XDG_DATA_HOME", "-u", "BQ_GUI", "HOME=" + home.path(),
                      "DISPLAY=" + x.display(), "BQ_UPDATE_CONTROL=none", launcher},
                     home.path(), {}, 120);
  });
  const std::string login = XServer::FocusWindow("Log in - Brisolt");
  EXPECT_FALSE(login.empty());
  if (!login.empty()) {
    EXPECT_GT(XServer::Photograph(login, home.Path("login.png")), 2);
    XServer::Xdo({"key", "--window", login, "Escape"});
  }
  client.join();
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(run.output.find("Desktop windows unavailable"), std::string::npos) << run.output;
  const std::string folder = home.path() + "/.local/share/bqcli";
  EXPECT_TRUE(fs::is_regular_file(folder + "/screens_gtk.so"));
  if (BQ_HAS_VIEWER) {
    ASSERT_TRUE(fs::is_regular_file(folder + "/bqviewer"));
    const ProcessResult libraries =
        RunProcess("/usr/bin/ldd", {folder + "/bqviewer"}, home.path(), {});
    EXPECT_EQ(libraries.exitStatus, 0) << libraries.output;
    EXPECT_EQ(libraries.output.find("not found"), std::string::npos) << libraries.output;
  }
}

TEST_F(PackageTest, TheServicePackageStartsAsShipped) {
  for (const char* file :
       {"usr/bin/bqserver", "usr/bin/bqserver-make-pki", "usr/share/man/man1/bqserver.1.gz",
        "usr/share/man/man1/bqserver-make-pki.1.gz", "usr/share/bqserver/demo/bqserver.json",
        "usr/share/doc/bqserver/copyright", "usr/share/doc/bqserver/changelog.gz"}) {
    EXPECT_TRUE(fs::is_regular_file(Root("bqserver", file))) << file;
  }
  const std::string bin = Root("bqserver", "usr/bin/");
  const ProcessResult help = RunProcess(bin + "bqserver", {"--help"}, work_->path(), {});
  EXPECT_EQ(help.exitStatus, 0) << help.output;
  for (const char* text : {"launch server", "session server", "update feed", "operator console",
                           "47443", "47445", "47444", "/usr/share/bqserver/demo/bqserver.json"}) {
    EXPECT_NE(help.output.find(text), std::string::npos) << text << "\n" << help.output;
  }

  TempDir scratch;
  const ProcessResult pki =
      RunProcess(bin + "bqserver-make-pki", {scratch.Path("pki")}, scratch.path(), {});
  ASSERT_EQ(pki.exitStatus, 0) << pki.output;
  for (const char* file : {"server.crt", "server.key", "client-cas.crt", "bq-all-certs.crt",
                           "generic_client.pem"}) {
    EXPECT_TRUE(fs::is_regular_file(scratch.Path("pki/") + file)) << file;
  }
  // The demo as a person copies it, on ports of the system's choosing (other tests run beside).
  fs::copy(Root("bqserver", "usr/share/bqserver/demo"), scratch.Path("demo"),
           fs::copy_options::recursive);
  const std::string config = std::regex_replace(
      ReadFile(scratch.Path("demo/bqserver.json")), std::regex("\"port\" *: *[0-9]+"),
      "\"port\": 0");
  std::ofstream(scratch.Path("demo/bqserver.json"), std::ios::trunc) << config;
  // Started, it comes up with every service and stops cleanly when told.
  const ProcessResult served = RunProcess(
      "/bin/sh",
      {"-c",
       "mkfifo console || exit 1\n"
       "\"$0\" --pki pki --config demo/bqserver.json <console >log 2>&1 &\n"
       "server=$!; exec 3>console; i=0;"
       " while ! grep -q 'update feed on' log && kill -0 $server && [ $i -lt 600 ];"
       " do sleep 0.1; i=$((i + 1)); done;"
       " kill -TERM $server; wait $server; status=$?; cat log; exit $status",
       bin + "bqserver"},
      scratch.path(), {});
  EXPECT_EQ(served.exitStatus, 0) << served.output;
  EXPECT_NE(served.output.find("(launch) and "), std::string::npos) << served.output;
  EXPECT_NE(served.output.find("update feed on 127.0.0.1:"), std::string::npos) << served.output;
  for (const char* folder : {"plugins", "uploads", "downloads"}) {
    EXPECT_TRUE(fs::is_directory(scratch.Path("demo/") + folder)) << folder;
  }
}

}  // namespace
