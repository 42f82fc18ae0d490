/*
 * Works out file names and folders as text; the one question about the disk goes through the
 * caller's isDirectory. A suggested name is reduced to a plain file name, while a typed path keeps
 * its directories and is only anchored at the home or download folder. DownloadDirFromUserDirs
 * yields one of the candidates that ChooseDownloadFolder ranks, and an empty string stands for "no
 * entry" between them.
 */
#include "gui/terminal/SavePath.h"

namespace {

constexpr char FALLBACK_NAME[] = "download";

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::string SafeSaveName(std::string_view suggested) {
  const size_t slash = suggested.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? suggested : suggested.substr(slash + 1));
  // Tested after the cut, so "dir/.." and "folder/" also end up with the fallback name.
  if (name.empty() || name.front() == '.') return FALLBACK_NAME;  // ".", ".." and hidden names
  for (char& c : name) {
    // Where char is signed, UTF-8 bytes would be negative without this cast and would be replaced
    // as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '_';
  }
  return name;
}

std::string DownloadDirFromUserDirs(std::string_view userDirsText, const std::string& home) {
  std::string found;
  while (!userDirsText.empty()) {
    const size_t end = userDirsText.find('\n');
    std::string_view line = Trim(userDirsText.substr(0, end));
    // Moves on before any continue below, so a skipped line cannot be read again; a last line
    // without a newline empties the text.
    userDirsText.remove_prefix(end == std::string_view::npos ? userDirsText.size() : end + 1);
    constexpr std::string_view KEY = "XDG_DOWNLOAD_DIR=";
    if (line.substr(0, KEY.size()) != KEY) continue;
    std::string_view value = line.substr(KEY.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    constexpr std::string_view HOME = "$HOME";
    // The next character must end the name: "$HOMEDIR/x" is not taken as "$HOME" plus "DIR/x", and
    // is then dropped as not absolute.
    if (value.substr(0, HOME.size()) == HOME &&
        (value.size() == HOME.size() || value[HOME.size()] == '/')) {
      // With no home, "$HOME/Downloads" would turn into "/Downloads" at the root.
      if (home.empty()) continue;
      found = home + std::string(value.substr(HOME.size()));
    } else if (!value.empty() && value.front() == '/') {
      found = std::string(value);
    }
    // A later entry overrides an earlier one, as the shell would read the file.
  }
  return found;
}

std::string ChooseDownloadFolder(const std::string& environmentValue,
                                 const std::string& userDirsValue, const std::string& home,
                                 const std::function<bool(const std::string&)>& isDirectory) {
  // A relative candidate is passed over without asking isDirectory, as it would depend on the
  // working directory.
  for (const std::string* candidate : {&environmentValue, &userDirsValue, &home}) {
    if (!candidate->empty() && candidate->front() == '/' && isDirectory(*candidate)) {
      return *candidate;
    }
  }
  return "/";
}

std::string JoinPath(const std::string& folder, std::string_view name) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The root folder keeps its slash above and gets no second one here; an empty folder becomes
  // "/".
  if (path.empty() || path.back() != '/') path.push_back('/');
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  path.append(name);
  return path;
}

std::string ResolveTypedPath(std::string_view typed, const std::string& folder,
                             const std::string& home) {
  if (typed.empty()) return std::string();
  if (typed == "~") return home;
  if (typed.substr(0, 2) == "~/") return JoinPath(home, typed.substr(2));
  if (typed.front() == '/') return std::string(typed);
  // Also takes "~other/z", which names a plain folder here, and leaves ".." in the path as typed.
  return JoinPath(folder, typed);
}
