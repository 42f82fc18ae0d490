#include "tests/e2e/support/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/e2e/support/Environment.h"

bool ChildProcess::Start(const ChildOptions& options, std::string* error) {
  Kill();  // a process started before by this object ends first
  pid_ = -1;
  ended_ = false;
  reaped_ = false;
  exitStatus_ = -1;
  termSignal_ = 0;
  options_ = options;
  std::vector<std::string> environment = EnvironmentWith(options.env);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = options.args;
  argStrings.insert(argStrings.begin(), options.program);
  std::vector<char*> argv;
  for (std::string& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const int output =
      open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (output < 0) {
    *error = "cannot open " + options.outputFile + ": " + std::strerror(errno);
    return false;
  }
  int input[2] = {-1, -1};
  if (options.stdinPipe ? pipe2(input, O_CLOEXEC) != 0
                        : (input[0] = open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
    *error = std::string("stdin: ") + std::strerror(errno);
    close(output);
    return false;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    setsid();  // a process group of its own, and no controlling terminal
    dup2(input[0], 0);
    dup2(output, 1);
    dup2(output, 2);
    if (options.fileSizeLimit >= 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit = {static_cast<rlim_t>(options.fileSizeLimit),
                            static_cast<rlim_t>(options.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (chdir(options.dir.c_str()) != 0) _exit(126);
    execve(options.program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(output);
  close(input[0]);
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    if (input[1] >= 0) close(input[1]);
    return false;
  }
  pid_ = pid;
  stdinFd_ = input[1];
  // The group exists from the parent's view too before anyone signals it.
  setpgid(pid, pid);
  return true;
}

bool ChildProcess::Write(const std::string& text) {
  if (stdinFd_ < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(stdinFd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return false;
  return WaitUntil(
      [this] {
        if (ended_) return true;
        // Seen, not reaped: while the leader is a zombie its pid, and so the group's id, cannot
        // be given to another process, and Kill can still signal the group safely.
        siginfo_t info = {};
        if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
          ended_ = true;
          if (info.si_code == CLD_EXITED) {
            exitStatus_ = info.si_status;
          } else {
            termSignal_ = info.si_status;
          }
        }
        return ended_;
      },
      timeout);
}

void ChildProcess::Kill() {
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
  if (pid_ <= 0 || reaped_) return;
  // The group outlives its leader when the leader left children behind; the leader is reaped
  // only after this, so the group's id is still ours.
  kill(-pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (ended_) return;
  ended_ = true;
  if (WIFEXITED(status)) exitStatus_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) termSignal_ = WTERMSIG(status);
}

std::string ChildProcess::Output() const { return ReadWholeFile(options_.outputFile); }

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Output().find(text) != std::string::npos; }, timeout);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> LivingChildren() {
  int status = 0;
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
  std::vector<std::string> living;
  const std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return living;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string stat = ReadWholeFile(std::string("/proc/") + entry->d_name + "/stat");
    // pid (comm) state ppid ...: the name may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && state != "Z") {
      const size_t open = stat.find('(');
      living.push_back(std::string(entry->d_name) + " " + stat.substr(open, close - open + 1));
    }
  }
  closedir(proc);
  return living;
}
