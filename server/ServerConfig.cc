/*
 * Turns one JSON file into a ServerConfig, section by section, stopping at the first mistake.
 * Small typed readers fetch values, fall back to a default when a key is absent and throw
 * ConfigError on a bad one; LoadServerConfig catches that and hands back one line of text.
 * Relative folders and files are resolved against baseFolder, so it is set before the sections are
 * read. The launch section is read before the session section, whose client executable is looked
 * up in the launch section's client folder. Loading also touches the disk: paths are checked and
 * some folders are made.
 */
#include "server/ServerConfig.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "server/SafePath.h"

namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;

// A configuration mistake, reported as the one line LoadServerConfig returns.
struct ConfigError {
  // Lacks the configuration file's path, which LoadServerConfig puts in front.
  std::string text;
};

// A failing stat, for a missing path or one that may not be searched, counts as no folder.
bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// stat follows symbolic links, so a link to a regular file passes too.
bool IsFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A null object stands for an absent section and gives the fallback, so callers need not test what
// Section returned. Poco converts where it can and throws where it can't; that exception becomes a
// ConfigError here because Poco's own text would not name the key.
template <class T>
T Value(const Object::Ptr& object, const std::string& key, const T& fallback) {
  if (!object || !object->has(key)) return fallback;
  try {
    return object->getValue<T>(key);
  } catch (const Poco::Exception&) {
    throw ConfigError{"\"" + key + "\" has the wrong type"};
  }
}

// Null means the section is absent, which is allowed. A key that is present with another type,
// JSON null included, is an error, so a mistyped section is not mistaken for a missing one.
Object::Ptr Section(const Object::Ptr& object, const std::string& key) {
  if (!object || !object->has(key)) return nullptr;
  Object::Ptr section = object->getObject(key);
  if (!section) throw ConfigError{"\"" + key + "\" must be an object"};
  return section;
}

// Same contract as Section, for lists: null when absent, an error when the key holds something
// else.
Array::Ptr List(const Object::Ptr& object, const std::string& key) {
  if (!object || !object->has(key)) return nullptr;
  Array::Ptr list = object->getArray(key);
  if (!list) throw ConfigError{"\"" + key + "\" must be a list"};
  return list;
}

// The list must not be null; callers test that before they loop.
Object::Ptr Item(const Array::Ptr& list, unsigned i, const std::string& what) {
  Object::Ptr item = list->getObject(i);
  if (!item) throw ConfigError{"each entry of \"" + what + "\" must be an object"};
  return item;
}

// Read as int so that the range can be checked before narrowing: a cast alone would turn 70000
// into 4464. Port 0 is accepted.
uint16_t Port(const Object::Ptr& object, const std::string& key, uint16_t fallback) {
  const int port = Value<int>(object, key, fallback);
  if (port < 0 || port > 65535) throw ConfigError{"\"" + key + "\" is not a port"};
  return static_cast<uint16_t>(port);
}

// A folder setting: relative ones start at the configuration's folder and stay inside it. A
// folder the service only fills or serves (plug-ins, uploads, downloads) is made when missing,
// so a fresh copy of a configuration starts as it is.
std::string Folder(const ServerConfig& config, const Object::Ptr& object, const std::string& key,
                   bool required, bool make = false) {
  const std::string name = Value<std::string>(object, key, "");
  if (name.empty()) {
    if (required) throw ConfigError{"\"" + key + "\" is missing"};
    return std::string();
  }
  // PathInside refuses a leading slash, so an absolute folder has to go round it and is taken as
  // written.
  const std::string path = name.front() == '/' ? name : PathInside(config.baseFolder, name);
  if (path.empty()) throw ConfigError{"\"" + key + "\" leaves the configuration's folder"};
  // mkdir makes one level only, so the parent must exist already. A regular file of that name also
  // ends here, since IsFolder is false and mkdir then fails.
  if (make && !IsFolder(path) && mkdir(path.c_str(), 0755) != 0) {
    throw ConfigError{"\"" + key + "\": cannot make the folder " + path + ": " + strerror(errno)};
  }
  if (!IsFolder(path)) throw ConfigError{"\"" + key + "\": no folder " + path};
  return path;
}

// A file named inside folder; it must exist.
std::string FileIn(const std::string& folder, const std::string& name, const std::string& key) {
  // Absolute and empty names are refused here as well: an "upgrade" section without "file" stops
  // at this check.
  const std::string path = PathInside(folder, name);
  if (path.empty()) throw ConfigError{"\"" + key + "\": " + name + " leaves its folder"};
  if (!IsFile(path)) throw ConfigError{"\"" + key + "\": no file " + path};
  return path;
}

// The match is exact and case-sensitive. ReadUsers keeps the order of the file, so ["voice",
// "text"] becomes {1, 2}.
int OobKind(const std::string& kind) {
  if (kind == "voice") return 1;
  if (kind == "text") return 2;
  if (kind == "app") return 3;
  throw ConfigError{"device kind \"" + kind + "\" is not voice, text or app"};
}

// Users and their devices keep the order of the file. Only the name is required; the other keys
// have defaults, so a user with just a name needs no second step and is not locked.
void ReadUsers(const Object::Ptr& root, ServerConfig& config) {
  Array::Ptr users = List(root, "users");
  if (!users) return;
  for (unsigned i = 0; i < users->size(); ++i) {
    Object::Ptr item = Item(users, i, "users");
    UserConfig user;
    user.name = Value<std::string>(item, "name", "");
    if (user.name.empty()) throw ConfigError{"a user has no \"name\""};
    user.oobRequired = Value<bool>(item, "oob", false);
    user.code = Value<std::string>(item, "code", "");
    user.locked = Value<bool>(item, "locked", false);
    user.lockReason = Value<std::string>(item, "lockReason", "");
    if (Array::Ptr devices = List(item, "devices")) {
      for (unsigned d = 0; d < devices->size(); ++d) {
        Object::Ptr entry = Item(devices, d, "devices");
        OobDevice device;
        device.name = Value<std::string>(entry, "name", "");
        if (Array::Ptr kinds = List(entry, "kinds")) {
          for (unsigned k = 0; k < kinds->size(); ++k) {
            device.kinds.push_back(OobKind(kinds->getElement<std::string>(k)));
          }
        }
        user.devices.push_back(device);
      }
    }
    config.users.push_back(user);
  }
}

void ReadLaunch(const Object::Ptr& root, ServerConfig& config) {
  Object::Ptr launch = Section(root, "launch");
  // The field's present value is the fallback, so the default stays in the ServerConfig struct
  // alone.
  config.launchPort = Port(launch, "port", config.launchPort);
  config.clientFilesFolder = Folder(config, launch, "clientFiles", /*required=*/false);
  const std::string after = Value<std::string>(launch, "afterRepair", "continue");
  // Checked as text before it becomes a bool; otherwise a misspelt "close" would quietly mean
  // continue.
  if (after != "continue" && after != "close") {
    throw ConfigError{"\"afterRepair\" must be continue or close"};
  }
  config.closeAfterRepair = after == "close";
  config.sessionHost = Value<std::string>(launch, "sessionHost", config.sessionHost);
  config.sessionPort = Value<int64_t>(launch, "sessionPort", config.sessionPort);
  config.oobAttempts = Value<int>(launch, "oobAttempts", config.oobAttempts);
}

void ReadDisplays(const Object::Ptr& session, ServerConfig& config) {
  Object::Ptr displays = Section(session, "displays");
  if (!displays) return;
  for (const std::string& key : displays->getNames()) {
    int index = -1;
    std::istringstream in(key);
    // eof makes sure the whole key was a number: "1" is read to its end, while "1x" yields 1 with
    // the x left over and is refused.
    if (!(in >> index) || index < 0 || !in.eof()) {
      throw ConfigError{"display index \"" + key + "\" is not a number"};
    }
    const std::string source = Value<std::string>(displays, key, "");
    // rfind with position 0 can match only at the start, so it is a prefix test. What follows
    // "tcp:" or "generate:" is stored unparsed.
    if (source != "echo" && source.rfind("tcp:", 0) != 0 && source.rfind("generate:", 0) != 0) {
      throw ConfigError{"display source \"" + source + "\" is not echo, tcp:HOST:PORT or " +
                        "generate:RATE"};
    }
    config.displays[index] = source;
  }
}

// Needs clientFilesFolder from ReadLaunch and baseFolder from LoadServerConfig.
void ReadSession(const Object::Ptr& root, ServerConfig& config) {
  Object::Ptr session = Section(root, "session");
  config.listenSessionPort = Port(session, "port", config.listenSessionPort);
  config.pluginsFolder = Folder(config, session, "plugins", /*required=*/false, /*make=*/true);
  if (Array::Ptr list = List(session, "pluginList")) {
    for (unsigned i = 0; i < list->size(); ++i) {
      Object::Ptr item = Item(list, i, "pluginList");
      PluginEntry entry{Value<int>(item, "type", 0), Value<std::string>(item, "file", "")};
      // Only whether the result is empty matters; "plugins" is just a folder name that is not
      // empty. The plug-in file itself is not looked for, so an entry may name one that is not
      // there yet.
      if (PathInside("plugins", entry.filename).empty()) {
        throw ConfigError{"\"pluginList\": " + entry.filename + " is not a name in its folder"};
      }
      config.plugins.push_back(entry);
    }
  }
  const std::string executable = Value<std::string>(session, "clientExecutable", "");
  if (!executable.empty()) {
    if (config.clientFilesFolder.empty())
      throw ConfigError{"\"clientExecutable\" needs clientFiles"};
    config.clientExecutable = FileIn(config.clientFilesFolder, executable, "clientExecutable");
  }
  if (Object::Ptr upgrade = Section(session, "upgrade")) {
    config.upgradeFile =
        FileIn(config.baseFolder, Value<std::string>(upgrade, "file", ""), "upgrade");
    // Naming an upgrade without "times" orders it once; without the section the count stays at the
    // struct's 0.
    config.upgradeTimes = Value<int>(upgrade, "times", 1);
  }
  ReadDisplays(session, config);
  const std::string audio = Value<std::string>(session, "audio", "");
  // "tone:440" is kept as text and anything else must be an existing file under the
  // configuration's folder, so an absolute path is refused.
  config.audio = audio.empty() || audio.rfind("tone:", 0) == 0
                     ? audio
                     : FileIn(config.baseFolder, audio, "audio");
  config.timestampSeconds = Value<int>(session, "timestampSeconds", config.timestampSeconds);
}

void ReadConsoleAndLog(const Object::Ptr& root, ServerConfig& config) {
  Object::Ptr console = Section(root, "console");
  config.controlSocket = Value<std::string>(console, "socket", "");
  // The socket and the record file are not checked for existence; only a relative name changes, so
  // "bq.sock" beside /srv/c.json becomes /srv/bq.sock.
  if (!config.controlSocket.empty() && config.controlSocket.front() != '/') {
    config.controlSocket = config.baseFolder + "/" + config.controlSocket;
  }
  config.downloadsFolder = Folder(config, console, "downloads", /*required=*/false, /*make=*/true);
  config.uploadsFolder = Folder(config, console, "uploads", /*required=*/false, /*make=*/true);
  Object::Ptr log = Section(root, "log");
  config.recordFile = Value<std::string>(log, "record", "");
  if (!config.recordFile.empty() && config.recordFile.front() != '/') {
    config.recordFile = config.baseFolder + "/" + config.recordFile;
  }
  config.logMedia = Value<bool>(log, "media", true);
}

void ReadFaults(const Object::Ptr& root, ServerConfig& config) {
  Array::Ptr faults = List(root, "faults");
  if (!faults) return;
  for (unsigned i = 0; i < faults->size(); ++i) {
    Object::Ptr item = Item(faults, i, "faults");
    FaultConfig fault;
    fault.conversation = Value<std::string>(item, "conversation", "");
    fault.step = Value<std::string>(item, "step", "");
    fault.action = Value<std::string>(item, "action", "");
    fault.code = Value<int>(item, "code", 0);
    fault.delayMs = Value<int>(item, "ms", 0);
    fault.after = Value<int>(item, "after", 0);
    // Conversation and action must come from fixed sets, so a misspelt one stops the load. The
    // step is stored unchecked.
    if (fault.conversation != "launch" && fault.conversation != "session") {
      throw ConfigError{"a fault's \"conversation\" must be launch or session"};
    }
    static const char* const ACTIONS[] = {"error", "delay", "silent",    "badLength", "badBody",
                                          "huge",  "truncated", "drop", "dropAfter", "endShort"};
    // The element is a char pointer but fault.action is a std::string, so find compares the text
    // and not the addresses.
    if (std::find(std::begin(ACTIONS), std::end(ACTIONS), fault.action) == std::end(ACTIONS)) {
      throw ConfigError{"fault action \"" + fault.action + "\" is unknown"};
    }
    config.faults.push_back(fault);
  }
}

}  // namespace

ServerConfig DefaultServerConfig() { return ServerConfig(); }

bool LoadServerConfig(const std::string& path, ServerConfig* config, std::string* error) {
  *config = ServerConfig();
  // "bqserver.json" gives ".", and "/bqserver.json" gives an empty string that becomes "/". The
  // folder must not stay empty, because PathInside refuses every name in an empty folder.
  const size_t slash = path.find_last_of('/');
  config->baseFolder = slash == std::string::npos ? "." : path.substr(0, slash);
  if (config->baseFolder.empty()) config->baseFolder = "/";
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  try {
    Poco::JSON::Parser parser;
    // Malformed JSON and a top level that is not an object both throw a Poco exception, reported
    // below with Poco's own text.
    Object::Ptr root = parser.parse(in).extract<Object::Ptr>();
    config->bindAddress = Value<std::string>(root, "bind", config->bindAddress);
    ReadUsers(root, *config);
    ReadLaunch(root, *config);
    ReadSession(root, *config);
    ReadConsoleAndLog(root, *config);
    ReadFaults(root, *config);
  } catch (const ConfigError& e) {
    *error = path + ": " + e.text;
    // After a failure *config holds the sections read before the mistake, so callers should use it
    // only when the result is true.
    return false;
  } catch (const Poco::Exception& e) {
    *error = path + ": " + e.displayText();
    return false;
  }
  return true;
}
