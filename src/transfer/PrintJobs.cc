#include "transfer/PrintJobs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// A folder of ours to write into: an absolute path to a directory we may write and enter.
bool UsableFolder(const char* path) {
  if (path == nullptr || path[0] != '/') return false;
  struct stat status = {};
  return stat(path, &status) == 0 && S_ISDIR(status.st_mode) && access(path, W_OK | X_OK) == 0;
}

std::string PrintJobFolder() {
  // The runtime folder is the user's alone; the temporary one is shared, which the random
  // name and mode 0600 allow for.
  if (const char* runtime = getenv("XDG_RUNTIME_DIR"); UsableFolder(runtime)) return runtime;
  if (const char* temporary = getenv("TMPDIR"); UsableFolder(temporary)) return temporary;
  return "/tmp";
}

}  // namespace

std::string ChosenPrinter() {
  const char* name = getenv("BQ_PRINTER");
  return name != nullptr ? name : "";
}

bool CreatePrintJobFile(std::string* path, std::string* why) {
  std::string folder = PrintJobFolder();
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string pattern = folder + "/printjobXXXXXX.pdf";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemps creates the file with mode 0600, whatever the umask.
  const int fd = mkostemps(name.data(), /*suffixlen=*/4, O_CLOEXEC);
  if (fd < 0) {
    *why = "Cannot create a print job file in " + folder + ": " + strerror(errno);
    return false;
  }
  close(fd);
  *path = name.data();
  return true;
}

std::string PrintFailureText(const CupsOutcome& outcome, const std::string& chosenPrinter) {
  switch (outcome.failure) {
    case CupsFailure::NONE:
      return std::string();
    case CupsFailure::NO_DESTINATION:
      if (!chosenPrinter.empty()) return "the printer " + chosenPrinter + " is not known to CUPS";
      return "no printer is configured";
    case CupsFailure::NOT_RUNNING:
      return "CUPS is not running";
    case CupsFailure::REFUSED:
      break;
  }
  return "the printer refused the job (" + outcome.reason + ")";
}
