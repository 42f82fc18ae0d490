/*
 * Runs a program in a forked child whose standard output and error share one pipe, and gathers
 * what arrives there. Reading goes on until the pipe reports its end or the deadline passes, when
 * the child is killed. Either way the child is then reaped, so no zombie stays behind.
 */
#include "tests/e2e/ClientProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "tests/e2e/support/Environment.h"

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& dir, const std::vector<std::string>& extraEnvironment,
                         int timeoutSeconds) {
  ProcessResult result;
  int pipeFds[2];
  // The flag closes both pipe ends at execve; the copies that dup2 makes at 1 and 2 don't inherit
  // it and stay open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  std::vector<std::string> environment = EnvironmentWith(extraEnvironment);
  std::vector<char*> envp;
  // These pointers lead into the strings of environment, which must not change or go away before
  // execve.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = args;
  argStrings.insert(argStrings.begin(), program);
  std::vector<char*> argv;
  for (std::string& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    setsid();  // no controlling terminal: the GUI modules answer from standard input
    if (chdir(dir.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, read would never report the end of the output.
  close(pipeFds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      result.output += "\n[killed after " + std::to_string(timeoutSeconds) + " s]\n";
      break;
    }
    pollfd fd = {pipeFds[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal, as after the kill above, keeps exitStatus at -1.
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}
