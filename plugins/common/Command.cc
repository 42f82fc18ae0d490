/*
 * Prepares a configured command in three independent steps: text substitution, word splitting
 * through wordexp, and a PATH lookup for the program. Nothing is executed here, and the only
 * outside state read is the environment and the file system. Failures come back as false with a
 * message, or as an empty path.
 */
#include "common/Command.h"

#include <sys/stat.h>
#include <unistd.h>
#include <wordexp.h>

#include <cstdlib>

namespace bqplugin {

static void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at)) {
    text->replace(at, from.size(), to);
    // Continuing after the inserted text keeps a value that itself contains the placeholder from
    // being replaced again without end.
    at += to.size();
  }
}

std::string ReplacePlaceholders(const std::string& command, const std::string& host,
                                const std::string& port) {
  std::string result = command;
  ReplaceAll(&result, "{host}", host);
  ReplaceAll(&result, "{port}", port);
  return result;
}

static const char* WordexpErrorText(int code) {
  switch (code) {
    case WRDE_BADCHAR:
      return "it holds an unquoted | & ; < > ( ) { } or line break (for shell syntax run "
             "sh -c '...')";
    case WRDE_BADVAL:
      return "it names an undefined variable";
    case WRDE_CMDSUB:
      return "command substitution is not allowed";
    case WRDE_NOSPACE:
      return "out of memory";
    case WRDE_SYNTAX:
      return "its quotes do not match";
    default:
      return "it cannot be split into words";
  }
}

bool SplitCommand(const std::string& command, std::vector<std::string>* words, std::string* error) {
  words->clear();
  wordexp_t expansion = {};
  // WRDE_NOCMD turns $(...) into an error, and WRDE_UNDEF does the same for unset variables, which
  // would otherwise expand to nothing. Unquoted wildcards such as *.txt still expand to matching
  // file names.
  const int result = wordexp(command.c_str(), &expansion, WRDE_NOCMD | WRDE_UNDEF);
  if (result != 0) {
    *error = WordexpErrorText(result);
    // After WRDE_NOSPACE the structure may hold a partial result that still needs freeing.
    if (result == WRDE_NOSPACE) wordfree(&expansion);
    return false;
  }
  for (size_t i = 0; i < expansion.we_wordc; ++i) words->emplace_back(expansion.we_wordv[i]);
  wordfree(&expansion);
  // wordexp succeeds on blank text with zero words, so this case needs its own check.
  if (words->empty()) {
    *error = "the command is empty";
    return false;
  }
  return true;
}

static bool IsExecutableFile(const std::string& path) {
  struct stat info;
  // Directories usually pass the X_OK test too, so the regular-file check is what rules them out.
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string FindOnPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= directories.size()) {
    size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    if (end > start) {
      std::string candidate = directories.substr(start, end - start);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate += name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    // For "/a::/b" start goes 0, 3, 4: the entry at 3 is empty and skipped. After the last entry
    // start is size + 1, which ends the loop.
    start = end + 1;
  }
  return "";
}

}  // namespace bqplugin
