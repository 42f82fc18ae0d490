// Test support: running helper programs (tmux, xdotool, the host) from the module tests, and
// reading what they wrote.
#ifndef BQCLI_GUI_TESTING_PROGRAMS_H_
#define BQCLI_GUI_TESTING_PROGRAMS_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

// Starts argv with this process's environment and returns its process id (-1 when it could not
// start). outputFd, when not -1, becomes its standard output.
inline pid_t StartProgram(const std::vector<std::string>& argv, int outputFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outputFd >= 0) posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Waits for a started program and returns its exit status (-1 when it did not exit).
inline int AwaitProgram(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs argv and returns its exit status (-1 when it could not start); *output gets what it
// wrote on standard output.
inline int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t pid = StartProgram(argv, out[1]);
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  close(out[0]);
  if (pid < 0) return -1;
  if (output != nullptr) *output = text;
  return AwaitProgram(pid);
}

// The whole text of a file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

#endif  // BQCLI_GUI_TESTING_PROGRAMS_H_
