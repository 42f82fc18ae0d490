/*
 * Keeps a list of names in a small text file, turning the ";" separated text of its callers into
 * one name per line and back. Save filters the names, makes the folder, then writes, syncs and
 * closes a temporary file before renaming it over the old one; when a step fails, the old list
 * stays. Load filters again, because the file may have been changed by other means. An object
 * holds just its two paths, so no list is cached between calls.
 */
#include "launcher/UserNameStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "log/Logger.h"

namespace {

constexpr const char* FILE_NAME = "usernames";
// More than the login offers; a longer file is read no further.
constexpr size_t MAX_FILE_BYTES = 64 * 1024;

// Reads errno, so it has to run before another call can change it; Save therefore keeps the text
// in failure before close and unlink.
std::string ErrnoText() { return std::generic_category().message(errno); }

// Creates folder and its parent (the config folder itself) when missing.
bool MakeFolder(const std::string& folder) {
  const size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    // One parent level is made: for "/home/p/.config/bqcli" that is "/home/p/.config", while
    // "/home/p" must exist already.
    const std::string parent = folder.substr(0, slash);
    if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(fd, text.data() + done, text.size() - done);
    // A signal may interrupt write before it took a byte, so the same piece is tried again; a
    // short write goes on from done.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

UserNameStore::UserNameStore(std::string folder)
    : folder_(std::move(folder)), path_(folder_.empty() ? "" : folder_ + "/" + FILE_NAME) {}

std::string UserNameStore::DefaultFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/bqcli";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/bqcli";
  return "";
}

std::string UserNameStore::Load() const {
  if (path_.empty()) return "";
  std::ifstream file(path_, std::ios::binary);
  if (!file) return "";
  std::string bytes(MAX_FILE_BYTES, '\0');
  file.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(file.gcount()));
  std::istringstream lines(bytes);
  std::string list;
  for (std::string name; std::getline(lines, name);) {
    if (!name.empty() && name.back() == '\r') name.pop_back();
    if (name.empty() || name.find(';') != std::string::npos) continue;
    if (!list.empty()) list += ';';
    list += name;
  }
  return list;
}

bool UserNameStore::Save(const std::string& list) const {
  if (path_.empty()) return false;
  std::string text;
  std::istringstream names(list);
  for (std::string name; std::getline(names, name, ';');) {
    if (name.empty() || name.find_first_of("\r\n") != std::string::npos) continue;
    text += name + "\n";
  }
  if (text.empty()) {
    if (unlink(path_.c_str()) == 0 || errno == ENOENT) return true;
    LOG_ERROR("Login: Could not remove " << path_ << ": " << ErrnoText());
    return false;
  }
  if (!MakeFolder(folder_)) {
    LOG_ERROR("Login: Could not create " << folder_ << ": " << ErrnoText());
    return false;
  }
  std::string temp = path_ + ".XXXXXX";
  // mkostemp fills in the X characters inside temp, so rename and unlink below use the real name.
  const int fd = mkostemp(&temp[0], O_CLOEXEC);  // created with mode 0600
  if (fd < 0) {
    LOG_ERROR("Login: Could not write beside " << path_ << ": " << ErrnoText());
    return false;
  }
  std::string failure;
  if (!WriteAll(fd, text) || fsync(fd) != 0) failure = ErrnoText();
  // The descriptor is closed even after a failed write, and the first reason is the one reported.
  if (close(fd) != 0 && failure.empty()) failure = ErrnoText();
  if (failure.empty() && rename(temp.c_str(), path_.c_str()) != 0) failure = ErrnoText();
  if (!failure.empty()) {
    LOG_ERROR("Login: Could not write " << path_ << ": " << failure);
    unlink(temp.c_str());
    return false;
  }
  return true;
}
