// The client as a person starts it: a process in its installation directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "net/testing/TempDir.h"
#include "tests/e2e/ClientProcess.h"

namespace {

namespace fs = std::filesystem;

// The environment a test gives a process wins over what the test program inherited: a name
// given twice would be read from its first entry only (by the program and by its sanitizers),
// so an inherited entry must not stand beside the given one.
TEST(RunProcessTest, GivenEntriesReplaceInheritedOnesOfTheSameName) {
  setenv("BQ_PROCESS_PROBE", "inherited", 1);
  setenv("BQ_PROCESS_KEPT", "kept", 1);
  // env without arguments prints its environment one entry per line, so the output shows exactly
  // what the child was given.
  const ProcessResult r =
      RunProcess("/usr/bin/env", {}, "/", {"BQ_PROCESS_PROBE=given", "BQ_PROCESS_EMPTY="});
  unsetenv("BQ_PROCESS_PROBE");
  unsetenv("BQ_PROCESS_KEPT");
  ASSERT_EQ(r.exitStatus, 0) << r.output;
  // The added newline lets the first entry match as a whole line too.
  const std::string lines = "\n" + r.output;
  EXPECT_NE(lines.find("\nBQ_PROCESS_PROBE=given\n"), std::string::npos) << r.output;
  EXPECT_EQ(lines.find("\nBQ_PROCESS_PROBE=inherited\n"), std::string::npos) << r.output;
  // A name given with an empty value must arrive as such and not be dropped.
  EXPECT_NE(lines.find("\nBQ_PROCESS_EMPTY=\n"), std::string::npos) << r.output;
  EXPECT_NE(lines.find("\nBQ_PROCESS_KEPT=kept\n"), std::string::npos) << r.output;
}

// An installation directory holding a copy of bqcli, so that no module beside the build's
// binary is found through its RUNPATH.
class ClientRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(BQCLI_PATH, install_.Path("bqcli"));
    fs::permissions(install_.Path("bqcli"), fs::perms::owner_all);
  }
  ProcessResult Run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    // The loader searches LD_LIBRARY_PATH before a RUNPATH, so screens.so comes from modules_.
    // Until UseModule is called that folder is empty and the client finds no module there.
    env.push_back("LD_LIBRARY_PATH=" + modules_.path());
    return RunProcess(install_.Path("bqcli"), args, install_.path(), env);
  }
  // Installs module as the GUI module that bqcli finds as screens.so.
  void UseModule(const std::string& module) {
    // Throws if the link exists, so a test can choose one module only.
    fs::create_symlink(module, modules_.Path("screens.so"));
  }
  // A log that was never written reads as "", so a search for a line in it fails the test instead
  // of throwing.
  std::string SessionLog() const {
    std::ifstream in(install_.Path("session.log"));
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  TempDir install_;
  TempDir modules_;
};

TEST_F(ClientRunTest, WithoutAGuiModuleTheRunEndsAtOnce) {
  const ProcessResult r = Run({});
  EXPECT_EQ(r.exitStatus, 0) << r.output;
  EXPECT_NE(r.output.find("Opened Logger (debug mode = false)\n"), std::string::npos) << r.output;
  // The match stops after the colon; the loader's own reason is left unchecked.
  EXPECT_NE(r.output.find("INFO: Unable to open screens.so: "), std::string::npos);
  EXPECT_NE(r.output.find(" INFO: No launcher DLL found or DLL failed to load.  Launcher function "
                          "disabled.\n"),
            std::string::npos);
  EXPECT_NE(r.output.find("Return value is 0, desktop launcher used: 0\n"), std::string::npos);
  EXPECT_NE(r.output.find("INFO: Client closing.\n"), std::string::npos);
  // The inner find gives the first hit and the outer one starts a character later, so any hit is a
  // second run. With no hit at all npos + 1 wraps to 0 and this check passes, but the earlier one
  // for the same words has failed by then.
  EXPECT_EQ(r.output.find("Opened Logger", r.output.find("Opened Logger") + 1), std::string::npos)
      << "one run only";
  EXPECT_NE(SessionLog().find(" INFO: Running Brisolt client build 1.1.3-6-g4af4c9d.\n"),
            std::string::npos);
}

TEST_F(ClientRunTest, AModuleWithoutEntryPointsEndsTheRun) {
  UseModule(NO_ENTRY_MODULE_PATH);
  const ProcessResult r = Run({});
  EXPECT_EQ(r.exitStatus, 0) << r.output;
  EXPECT_NE(r.output.find(" ERROR: Launcher DLL is not good.\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" ERROR: Client files are corrupted or missing.\n"), std::string::npos);
  // The 2 appears in the output only; the process itself still exits with 0, as checked above.
  EXPECT_NE(r.output.find("Return value is 2, desktop launcher used: 0\n"), std::string::npos);
}

TEST_F(ClientRunTest, OnlyOneInstanceUnlessAllowed) {
  // This process holds the lock, as a running client would.
  const int fd = open(install_.Path("bqcli.lock").c_str(), O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  // The zeroed fields make the lock start at offset 0 from the file's beginning, so with l_len 1
  // it covers the first byte.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_len = 1;
  // Such a lock belongs to the process and a forked child doesn't inherit it, so the client
  // started below meets it as a stranger's. Closing any descriptor of this file here would drop
  // it, so fd stays open until the last run is over.
  ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);

  const ProcessResult second = Run({});
  EXPECT_EQ(second.exitStatus, 0);
  // Comparing the whole output also proves that the refused client printed no "Opened Logger" line
  // first.
  EXPECT_EQ(second.output,
            "ERROR: The display agent for the secure remote browser is already running.  You can "
            "only run one browser at a time.  Please close the currently running Brisolt display "
            "agent and try again.\n");

  // Two ways past the lock, which is still held: the argument "debug", or the variable being set,
  // even to an empty value.
  for (const auto& [args, env] :
       {std::pair<std::vector<std::string>, std::vector<std::string>>{{"debug"}, {}},
        {{}, {"BQ_MULTIPLE_INSTANCE="}}}) {
    const ProcessResult allowed = Run(args, env);
    EXPECT_NE(allowed.output.find("Opened Logger"), std::string::npos) << allowed.output;
  }
  close(fd);
}

TEST_F(ClientRunTest, FailedLoginsShowTheirErrorUntilTheUserQuits) {
  UseModule(SCRIPTED_MODULE_PATH);
  // Two failed logins: the first error is answered with startover, which leads back to the login,
  // the second with exit, which ends the run. Hence the two dialogs counted below.
  install_.Write("script",
                 "user: alice\nerror_result: startover\nuser: alice\nerror_result: exit\n");
  const ProcessResult r = Run(
      {}, {"BQ_GUI_SCRIPT=" + install_.Path("script"), "BQ_GUI_RECORD=" + install_.Path("record")});
  EXPECT_EQ(r.exitStatus, 0) << r.output;
  std::ifstream in(install_.Path("record"));
  std::stringstream record;
  record << in.rdbuf();
  size_t dialogs = 0;
  // Each search starts one character after the last hit, so every call in the record counts once
  // and the loop ends at npos.
  for (size_t at = record.str().find("ShowErrorDialog"); at != std::string::npos;
       at = record.str().find("ShowErrorDialog", at + 1)) {
    ++dialogs;
  }
  EXPECT_EQ(dialogs, 2u) << record.str();
  EXPECT_NE(record.str().find("Initialize"), std::string::npos);
  EXPECT_NE(record.str().find("Deactivate"), std::string::npos);
  EXPECT_NE(r.output.find(" ERROR: Failed to establish session.  Exiting.\n"), std::string::npos);
  // Unlike the runs without a usable module, this one reports the launcher as used: 1, and a
  // failed session still returns 0.
  EXPECT_NE(r.output.find("Return value is 0, desktop launcher used: 1\n"), std::string::npos);
}

}  // namespace
