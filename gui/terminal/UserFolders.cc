/*
 * Finds the home folder and the folder where file dialogs start. The home comes from HOME, then
 * from the user database, then falls back to the root. For downloads it gathers an environment
 * value and the text of user-dirs.dirs, and leaves the parsing and the choice to the functions of
 * SavePath.h, passing IsDirectory as the check.
 */
#include "gui/terminal/UserFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "gui/terminal/SavePath.h"

namespace {

constexpr size_t USER_DIRS_MAX_BYTES = 65536;

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Follows symbolic links, so a link to a folder counts as one.
bool IsDirectory(const std::string& path) {
  struct stat info = {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A file that is missing gives an empty text, and a longer one is cut at the limit.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string text(USER_DIRS_MAX_BYTES, '\0');
  file.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(file.gcount()));
  return text;
}

}  // namespace

std::string HomeFolder() {
  std::string home = EnvironmentValue("HOME");
  if (!home.empty()) return home;
  passwd entry = {};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    // Copied into the returned string before buffer, which holds the characters, is freed.
    return found->pw_dir;
  }
  return "/";
}

std::string DownloadFolder(const std::string& home) {
  std::string configHome = EnvironmentValue("XDG_CONFIG_HOME");
  // A relative value is ignored, as it would depend on the working directory.
  if (configHome.empty() || configHome.front() != '/') configHome = JoinPath(home, ".config");
  const std::string userDirs =
      DownloadDirFromUserDirs(ReadSmallFile(JoinPath(configHome, "user-dirs.dirs")), home);
  return ChooseDownloadFolder(EnvironmentValue("XDG_DOWNLOAD_DIR"), userDirs, home, IsDirectory);
}
