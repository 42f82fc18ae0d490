// Runs the built client with --collect as a real process and reads its report as JSON.
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "BuildConfig.h"

namespace {

// The status stays -1 when the pipe or the fork fails or a signal ends the child. Otherwise it is
// the exit code, with 127 for a child that could not enter the directory or start the program.
struct Outcome {
  int status = -1;
  std::string out;
};

// Runs bqcli with one argument in dir and collects its standard output.
Outcome RunClient(const std::string& dir, const char* argument) {
  Outcome outcome;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return outcome;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    if (chdir(dir.c_str()) == 0) execl(BQCLI_PATH, BQCLI_PATH, argument, nullptr);
    // _exit skips the exit handlers and stream buffers copied from the test process, which would
    // otherwise run or be written a second time.
    _exit(127);
  }
  // The parent must give up its own write end, or read would never report the end of the output.
  // Reading comes before waitpid because a child with more output than the pipe holds would block,
  // and waiting for it first would never end.
  close(pipeFds[1]);
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) outcome.out.append(buffer, got);
  close(pipeFds[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    outcome.status = WEXITSTATUS(status);
  }
  return outcome;
}

std::string FirstLineOf(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The collected values are compared with the same kernel files read here, so the test needs no
// fixed machine. Values that differ from run to run are only checked for being above zero.
TEST(Collect, PrintsThisMachinesReportAsOneObject) {
  char dir[] = "/tmp/bqcollectXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const Outcome run = RunClient(dir, "--collect");
  ASSERT_EQ(run.status, 0);
  ASSERT_GE(run.out.size(), 2u);
  EXPECT_EQ(run.out.substr(run.out.size() - 2), "}\n");

  Poco::JSON::Object::Ptr report;
  // Text that does not parse and JSON that is not an object both throw a Poco exception. Catching
  // it puts the whole output into the failure message.
  try {
    report = Poco::JSON::Parser().parse(run.out).extract<Poco::JSON::Object::Ptr>();
  } catch (const Poco::Exception& e) {
    FAIL() << "not one JSON object: " << e.displayText() << "\n" << run.out;
  }
  ASSERT_EQ(report->size(), 2u) << run.out;
  const auto fixed = report->getObject("ImmutableMachineFactors");
  const auto changing = report->getObject("MutableMachineFactors");
  ASSERT_TRUE(fixed && changing) << run.out;

  EXPECT_EQ(fixed->getValue<std::string>("machineName"), FirstLineOf("/proc/sys/kernel/hostname"));
  EXPECT_EQ(fixed->getValue<std::string>("osName"), FirstLineOf("/proc/sys/kernel/ostype"));
  EXPECT_EQ(changing->getValue<std::string>("osDescription"),
            FirstLineOf("/proc/sys/kernel/version"));
  EXPECT_EQ(changing->getValue<std::string>("clientVersion"), CLIENT_VERSION_STRING);
  EXPECT_GT(std::stod(changing->getValue<std::string>("timeTakenCollecting")), 0.0);
  EXPECT_GT(std::stoull(fixed->getValue<std::string>("physicalMemory")), 0u);
  // The processor fields are checked only where lscpu can be run, so a machine without it still
  // passes.
  if (access("/usr/bin/lscpu", X_OK) == 0) {
    EXPECT_GT(std::stoi(fixed->getValue<std::string>("numProcessors")), 0);
    EXPECT_NE(fixed->getValue<std::string>("processorDescription"), "");
  }

  // Both sections list the same adapters in the same order.
  const auto fixedAdapters = fixed->getArray("networkAdapters");
  const auto changingAdapters = changing->getArray("networkAdapters");
  // A machine may have no adapter to list. Then both arrays must be absent, and the comparison by
  // index is skipped.
  ASSERT_EQ(fixedAdapters.isNull(), changingAdapters.isNull());
  if (!fixedAdapters.isNull()) {
    ASSERT_EQ(fixedAdapters->size(), changingAdapters->size());
    for (size_t i = 0; i < fixedAdapters->size(); ++i) {
      const std::string name = fixedAdapters->getObject(i)->getValue<std::string>("description");
      EXPECT_NE(name, "lo");
      EXPECT_EQ(changingAdapters->getObject(i)->getValue<std::string>("interface"), name);
    }
  }

  // The log was opened in the working directory and a good collection writes nothing to it.
  const std::string logPath = std::string(dir) + "/session.log";
  struct stat log;
  ASSERT_EQ(stat(logPath.c_str(), &log), 0);
  EXPECT_EQ(log.st_size, 0);
  unlink(logPath.c_str());
  // rmdir removes only an empty directory, so the log has to go first. A failed ASSERT above
  // leaves both behind for inspection.
  rmdir(dir);
}

}  // namespace
