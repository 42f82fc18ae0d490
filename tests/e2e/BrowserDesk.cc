/*
 * Runs command-line programs for the tests and reads their results from exit statuses, output and
 * files. Short tools go through RunTool, which blocks until they end; long-running ones belong to
 * a BackgroundProcess, which forks them and later collects them. VirtualDisplay needs both: a
 * background Xvfb, then short tools that give it a cookie, after which its Environment lets other
 * tools reach the display. The image functions pass file paths to ImageMagick and parse the text
 * it prints.
 */
#include "tests/e2e/BrowserDesk.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/ClientProcess.h"
#include "tests/e2e/support/Environment.h"

namespace {

// argv or envp for exec: pointers into strings that live as long as the vector it came from.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& entry : strings) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::string FirstMissingTool(const std::vector<std::string>& tools) {
  const char* path = getenv("PATH");
  for (const std::string& tool : tools) {
    bool found = false;
    std::stringstream folders(path ? path : "");
    std::string folder;
    while (!found && std::getline(folders, folder, ':')) {
      found = !folder.empty() && access((folder + "/" + tool).c_str(), X_OK) == 0;
    }
    if (!found) return tool;
  }
  return "";
}

int RunTool(const std::vector<std::string>& words, const std::vector<std::string>& environment,
            std::string* output) {
  const ProcessResult result = RunProcess("/usr/bin/env", words, "/", environment, 60);
  if (output) *output = result.output;
  return result.exitStatus;
}

bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so even a timeout of 0 tests it once; Stop relies on
  // this to collect a program that has already ended.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

bool BackgroundProcess::Start(const std::vector<std::string>& words,
                              const std::vector<std::string>& environment,
                              const std::string& logPath) {
  logPath_ = logPath;
  // Prepared before the fork so that the child need not allocate: another thread might hold the
  // heap's lock at that moment.
  std::vector<std::string> args = words;
  std::vector<std::string> env = EnvironmentWith(environment);
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    setsid();  // its own process group: Stop can reach whatever it started
    dup2(log, 1);
    dup2(log, 2);
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    // Nothing else of ours (a listening port, a pipe) may live on in a long-running program.
    close_range(3, ~0U, 0);
    execvpe(argv[0], argv.data(), envp.data());
    // Ends the child without running the test program's exit handlers. Start reports only that the
    // fork worked, so a missing program shows up later, as an early exit.
    _exit(127);
  }
  close(log);
  return pid_ > 0;
}

bool BackgroundProcess::Exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  // Once collected, the id may be given to another process, so it must not be signalled again.
  pid_ = -1;
  return true;
}

void BackgroundProcess::Stop(int graceMs) {
  if (pid_ <= 0) return;
  if (WaitFor([this] { return Exited(); }, std::chrono::milliseconds(graceMs))) return;
  // Only the program itself is asked first, so that it can end its own children; the negative id
  // further down reaches the whole group that setsid made.
  kill(pid_, SIGTERM);
  if (WaitFor([this] { return Exited(); }, std::chrono::seconds(15))) return;
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// A process that has gone, or whose files cannot be read, yields empty text and is not matched.
// This process is left out, as it may carry the marker itself.
std::vector<pid_t> ProcessesMentioning(const std::string& marker) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
    const std::string folder = std::string("/proc/") + entry->d_name;
    // A zombie has no command line left; it is gone for our purposes once it has exited.
    if (ReadWholeFile(folder + "/cmdline").find(marker) != std::string::npos ||
        ReadWholeFile(folder + "/environ").find(marker) != std::string::npos) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(proc);
  return found;
}

// The shell gets its values as arguments ($0 the number file, $1 the geometry, $2 the authority
// file), so spaces in the paths do no harm, and exec makes Xvfb the process that Stop signals. The
// cookie comes last because its entry needs the display number, which Xvfb chooses.
bool VirtualDisplay::Start(const std::string& folder, const std::string& geometry) {
  folder_ = folder;
  const std::string auth = folder + "/xauth";
  const std::string numberFile = folder + "/displayfd";
  std::ofstream(auth).close();
  chmod(auth.c_str(), 0600);
  // Xvfb picks a free display number and writes it to the descriptor -displayfd names.
  if (!server_.Start({"sh", "-c",
                      "exec Xvfb -displayfd 3 -screen 0 \"$1\"x24 -nolisten tcp -auth \"$2\" "
                      "3>\"$0\"",
                      numberFile, geometry, auth},
                     {}, folder + "/xvfb.log")) {
    return false;
  }
  // The file exists, still empty, as soon as the shell opens it; the newline tells that the number
  // is complete.
  if (!WaitFor([&] { return ReadWholeFile(numberFile).find('\n') != std::string::npos; },
               std::chrono::seconds(30))) {
    return false;
  }
  name_ = ":" + std::to_string(std::atoi(ReadWholeFile(numberFile).c_str()));
  std::string cookie;
  if (RunTool({"mcookie"}, {}, &cookie) != 0) return false;
  cookie.erase(cookie.find_last_not_of("\r\n") + 1);
  return RunTool({"xauth", "-f", auth, "add", name_, ".", cookie}, {}) == 0;
}

std::vector<std::string> VirtualDisplay::Environment() const {
  return {"DISPLAY=" + name_, "XAUTHORITY=" + folder_ + "/xauth"};
}

std::string ToString(const Rgb& colour) {
  return "rgb(" + std::to_string(colour.red) + "," + std::to_string(colour.green) + "," +
         std::to_string(colour.blue) + ")";
}

bool SameColour(const Rgb& a, const Rgb& b, int tolerance) {
  return std::abs(a.red - b.red) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
         std::abs(a.blue - b.blue) <= tolerance;
}

bool Screenshot(const std::vector<std::string>& environment, const std::string& window,
                const std::string& path) {
  return RunTool({"import", "-window", window, path}, environment) == 0;
}

bool MeanColour(const std::string& image, int x, int y, int width, int height, Rgb* colour) {
  // ImageMagick's form is WIDTHxHEIGHT+X+Y, such as 200x200+316+360. Scaling that area to one
  // pixel averages it, with "!" to override the aspect ratio, and adding 0.5 rounds: half of full
  // scale gives 128.
  const std::string area = std::to_string(width) + "x" + std::to_string(height) + "+" +
                           std::to_string(x) + "+" + std::to_string(y);
  std::string text;
  if (RunTool({"convert", image, "-crop", area, "+repage", "-resize", "1x1!", "-format",
               "%[fx:int(255*r+0.5)] %[fx:int(255*g+0.5)] %[fx:int(255*b+0.5)]", "info:"},
              {}, &text) != 0) {
    return false;
  }
  return std::sscanf(text.c_str(), "%d %d %d", &colour->red, &colour->green, &colour->blue) == 3;
}

bool ImageSize(const std::string& image, int* width, int* height) {
  std::string text;
  if (RunTool({"identify", "-format", "%w %h", image}, {}, &text) != 0) return false;
  return std::sscanf(text.c_str(), "%d %d", width, height) == 2;
}

bool ScaledDifference(const std::string& a, const std::string& b, double* difference) {
  // The forced common size lets screens of different sizes be compared. The copies stay beside the
  // originals and are overwritten by the next call for the same image.
  const std::string smallA = a + ".small.png";
  const std::string smallB = b + ".small.png";
  if (RunTool({"convert", a, "-resize", "160x100!", smallA}, {}) != 0 ||
      RunTool({"convert", b, "-resize", "160x100!", smallB}, {}) != 0) {
    return false;
  }
  // compare prints "ABSOLUTE (NORMALISED)" and exits 0 (alike), 1 (different) or 2 (error).
  std::string text;
  const int status = RunTool({"compare", "-metric", "RMSE", smallA, smallB, "null:"}, {}, &text);
  if (status != 0 && status != 1) return false;
  // From "1234.5 (0.0188)" this takes 0.0188, the share of full scale.
  const size_t open = text.find('(');
  return open != std::string::npos && std::sscanf(text.c_str() + open, "(%lf)", difference) == 1;
}
