/*
 * Turns the "feed" section of a JSON configuration into a checked FeedConfig. ReadFeedConfig first
 * refuses unknown keys, then has a SectionReader fetch the values, with their type, range and path
 * rules, into a copy. CheckFeed and CheckServing then test that copy as a whole, partly against
 * the file system. The first failure ends the read: its reason goes to the caller's string and
 * false travels back up.
 */
#include "server/feed/FeedConfig.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>

#include <Poco/Exception.h>
#include <Poco/URI.h>

namespace {

// A key that ReadFeedConfig reads must also stand here, or it is refused as unknown. A misspelt
// "prot" is thus an error and does not silently leave the default port.
const std::set<std::string> KNOWN_KEYS = {
    "bindAddress", "port",        "certFile",    "keyFile",          "feedPath",
    "feedFile",    "version",     "downloadUrl", "releaseNotesLink", "publicHost",
    "notesDir",    "notesPrefix", "faultStatus", "faultTruncate"};

// Reads typed values of one section; every failure writes its reason to *error once.
class SectionReader {
 public:
  // Keeps references to section and baseDir and the pointer to error, so all three must outlive
  // the reader.
  SectionReader(const Poco::JSON::Object& section, const std::string& baseDir, std::string* error)
      : section_(section), baseDir_(baseDir), error_(error) {}

  // The result is false so that a caller can report and leave in one return statement.
  bool Fail(const std::string& text) {
    *error_ = "feed: " + text;
    return false;
  }

  // An absent key leaves *value as it is.
  bool String(const std::string& key, std::string* value) {
    if (!section_.has(key)) return true;
    const Poco::Dynamic::Var var = section_.get(key);
    if (!var.isString()) return Fail("\"" + key + "\" must be a string");
    *value = var.extract<std::string>();
    return true;
  }

  // A string naming a file or folder; a relative one is taken from baseDir.
  bool Path(const std::string& key, std::string* value) {
    std::string text;
    // Needed although String tests it too: String returns true for an absent key, and the still
    // empty text would then be refused as an empty path.
    if (!section_.has(key)) return true;
    if (!String(key, &text)) return false;
    if (text.empty()) return Fail("\"" + key + "\" must not be empty");
    // With baseDir "/srv/conf", "./notes/" becomes "/srv/conf/notes/". Normalising works on the
    // text alone, so the target need not exist here.
    std::filesystem::path path(text);
    if (path.is_relative()) path = std::filesystem::path(baseDir_) / path;
    *value = path.lexically_normal().string();
    return true;
  }

  bool Integer(const std::string& key, int64_t min, int64_t max, int64_t* value) {
    if (!section_.has(key)) return true;
    const Poco::Dynamic::Var var = section_.get(key);
    int64_t number = 0;
    if (var.isInteger()) number = var.convert<int64_t>();
    // The type is tested before the range, so the string "47444" and the number 1.5 get the same
    // message as 65536.
    if (!var.isInteger() || number < min || number > max) {
      return Fail("\"" + key + "\" must be an integer from " + std::to_string(min) + " to " +
                  std::to_string(max));
    }
    *value = number;
    return true;
  }

  bool Boolean(const std::string& key, bool* value) {
    if (!section_.has(key)) return true;
    const Poco::Dynamic::Var var = section_.get(key);
    if (!var.isBoolean()) return Fail("\"" + key + "\" must be true or false");
    *value = var.extract<bool>();
    return true;
  }

 private:
  const Poco::JSON::Object& section_;
  const std::string& baseDir_;
  std::string* error_;
};

// "notes.html" parses but has no scheme, so it gives false, as does text that POCO cannot parse.
bool IsAbsoluteUrl(const std::string& text) {
  try {
    const Poco::URI uri(text);
    return !uri.getScheme().empty() && !uri.getHost().empty();
  } catch (const Poco::Exception&) {
    return false;
  }
}

bool IsReadableFile(const std::string& path) {
  std::error_code ignored;
  // The error_code overload makes a missing path false where the other would throw. Opening the
  // file then tests the read permission.
  return std::filesystem::is_regular_file(path, ignored) && std::ifstream(path).is_open();
}

bool HasSpaceOrSlash(const std::string& text) {
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters.
    if (c == '/' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return true;
  }
  return false;
}

// The checks that span several keys, on the values read.
bool CheckFeed(const FeedConfig& config, SectionReader& reader) {
  // Values count here, not keys: "version": "" is the same as no version.
  const bool generated =
      !config.version.empty() || !config.downloadUrl.empty() || !config.releaseNotesLink.empty();
  if (!config.feedFile.empty() && generated) {
    return reader.Fail(
        "give either \"feedFile\" or \"version\" and \"downloadUrl\" (with "
        "\"releaseNotesLink\"), not both");
  }
  if (config.feedFile.empty() && (config.version.empty() || config.downloadUrl.empty())) {
    return reader.Fail("give \"feedFile\", or \"version\" and \"downloadUrl\"");
  }
  // From here on the feed has exactly one source, a file or a version with its URL.
  if (!config.feedFile.empty() && !IsReadableFile(config.feedFile)) {
    return reader.Fail("\"feedFile\" is not a readable file: " + config.feedFile);
  }
  if (!config.releaseNotesLink.empty() && config.releaseNotesLink[0] != '/' &&
      !IsAbsoluteUrl(config.releaseNotesLink)) {
    return reader.Fail("\"releaseNotesLink\" must be an absolute URL or start with \"/\"");
  }
  return true;
}

bool CheckServing(const FeedConfig& config, SectionReader& reader) {
  if (config.feedPath.empty() || config.feedPath[0] != '/') {
    return reader.Fail("\"feedPath\" must start with \"/\"");
  }
  const std::string& prefix = config.notesPrefix;
  // FeedServer takes what follows the prefix as the file name, so "/client/notes" would leave
  // "/1.1.4.html". The empty test comes first because front() and back() need a character.
  if (prefix.empty() || prefix.front() != '/' || prefix.back() != '/') {
    return reader.Fail("\"notesPrefix\" must start and end with \"/\"");
  }
  std::error_code ignored;
  if (!config.notesDir.empty() && !std::filesystem::is_directory(config.notesDir, ignored)) {
    return reader.Fail("\"notesDir\" is not a folder: " + config.notesDir);
  }
  if (!config.publicHost.empty() && HasSpaceOrSlash(config.publicHost)) {
    return reader.Fail("\"publicHost\" must be host[:port]");
  }
  return true;
}

}  // namespace

bool ReadFeedConfig(const Poco::JSON::Object::Ptr& section, const std::string& baseDir,
                    FeedConfig* config, std::string* error) {
  // Tested before the reader is built, since that dereferences section; hence the reason is
  // written without Fail.
  if (section.isNull()) {
    *error = "feed: the section must be a JSON object";
    return false;
  }
  SectionReader reader(*section, baseDir, error);
  for (const auto& member : *section) {
    if (KNOWN_KEYS.count(member.first) == 0)
      return reader.Fail("unknown key \"" + member.first + "\"");
  }
  // Read into a copy, so that a failed read leaves *config as it was.
  FeedConfig read = *config;
  // Held in 64 bits until the range is checked: 65536 cast straight to uint16_t would become 0,
  // which means any free port.
  int64_t port = read.port;
  // Without the key this keeps its default 0, outside 100..599, because Integer checks only values
  // that are present.
  int64_t faultStatus = read.fault.status;
  // The chain stops at the first false, so a later key cannot overwrite the reason.
  if (!reader.String("bindAddress", &read.bindAddress) ||
      !reader.Integer("port", 0, 65535, &port) || !reader.Path("certFile", &read.certFile) ||
      !reader.Path("keyFile", &read.keyFile) || !reader.String("feedPath", &read.feedPath) ||
      !reader.Path("feedFile", &read.feedFile) || !reader.String("version", &read.version) ||
      !reader.String("downloadUrl", &read.downloadUrl) ||
      !reader.String("releaseNotesLink", &read.releaseNotesLink) ||
      !reader.String("publicHost", &read.publicHost) || !reader.Path("notesDir", &read.notesDir) ||
      !reader.String("notesPrefix", &read.notesPrefix) ||
      !reader.Integer("faultStatus", 100, 599, &faultStatus) ||
      !reader.Boolean("faultTruncate", &read.fault.truncate)) {
    return false;
  }
  read.port = static_cast<uint16_t>(port);
  read.fault.status = static_cast<int>(faultStatus);
  // String accepts empty text, so this needs a test of its own.
  if (read.bindAddress.empty()) return reader.Fail("\"bindAddress\" must not be empty");
  if (!CheckFeed(read, reader) || !CheckServing(read, reader)) return false;
  *config = read;
  return true;
}
