#include "app/LaunchOptions.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "BuildConfig.h"
#include "app/ProxyEnvironment.h"

const char USAGE_TEXT[] =
    "Usage:  bqcli <servername> <port> <sessionID|pingtest> [debug|nodebug]\n"
    "Example: bqcli launch.brisolt.test 443 k3v9q2m7x4p8w1z6c5n0b2j7hd\n"
    "Example: bqcli 192.168.0.123 5901 pingtest debug";

LaunchOptions::LaunchOptions() {
  if (getenv("BQLAUNCH_DEBUG") != nullptr) logLevel = 3;
  if (const char* server = getenv("BQLAUNCH_SERVER")) hostArg = server;
  ReadProxyEnvironment(*this, BQ_LAUNCH_HOST);
}

static bool Is(const char* argument, const char* keyword) {
  return strcasecmp(argument, keyword) == 0;
}

// The single-argument form: one keyword, or nothing at all.
static void ParseSingle(const char* argument, LaunchOptions& options) {
  if (Is(argument, "--collect") || Is(argument, "collect")) {
    options.collectFactors = true;
  } else if (Is(argument, "--version") || Is(argument, "version")) {
    options.showVersion = true;
  } else if (Is(argument, "--versionfile") || Is(argument, "versionfile")) {
    options.writeVersionFile = true;
  } else if (Is(argument, "--help") || Is(argument, "help")) {
    options.showHelp = true;
  } else if (Is(argument, "debug")) {
    options.logLevel = 3;
  } else if (Is(argument, "nodebug")) {
    options.logLevel = 2;
  }
}

// The multi-argument form, visited from the last argument to the first, so the argument kept
// is the first one in command-line order that is neither a keyword nor a number.
static void ParseMulti(int count, const char* const* arguments, LaunchOptions& options) {
  bool debug = false;
  bool pingTest = false;
  const char* kept = nullptr;
  for (int i = count - 1; i >= 0; --i) {
    const char* argument = arguments[i];
    if (Is(argument, "debug")) {
      debug = true;
    } else if (Is(argument, "nodebug")) {
      // accepted, no effect
    } else if (Is(argument, "pingtest")) {
      pingTest = true;
    } else if (atoi(argument) != 0) {
      // a port number
    } else {
      kept = argument;
    }
  }
  options.port = 0;
  options.logLevel = debug ? 3 : 2;
  options.pingTest = pingTest;
  if (kept != nullptr) {
    if (strstr(kept, "bqs://") != nullptr || strstr(kept, "bq://") != nullptr) {
      options.urlArg = kept;
    } else {
      options.hostArg = kept;
    }
  }
}

LaunchOptions ParseLaunchOptions(int argc, const char* const* argv) {
  LaunchOptions options;
  options.usageText = USAGE_TEXT;
  const int count = argc - 1;
  if (argc <= 0 || count > 4) return options;
  if (count == 1) {
    ParseSingle(argv[1], options);
  } else {
    ParseMulti(count, argv + 1, options);
  }
  options.valid = true;
  return options;
}

// The install log's name depends on which service environment the build launches into.
static const char* InstallLogName(const std::string& launchHost) {
  if (launchHost == BQ_DEV_LAUNCH_HOST) return "/.Brisolt.Eng.install.log";
  if (launchHost == BQ_LAUNCH_HOST) return "/.Brisolt.install.log";
  return "/.Brisolt.QA.install.log";
}

std::string FindInstallDirectory(const std::string& launchHost) {
  const char* home = getenv("HOME");
  std::ifstream log(std::string(home ? home : "") + InstallLogName(launchHost), std::ios::binary);
  if (!log.is_open()) return ".";
  char buffer[256] = {};
  log.read(buffer, 255);
  static const char KEY[] = "LASTINSTALLPATH=";
  const char* found = strstr(buffer, KEY);
  if (found == nullptr) return ".";
  // The path ends at any control character, the terminating zero or a byte of 0x80 and above.
  std::string path;
  for (const char* p = found + strlen(KEY); static_cast<signed char>(*p) > 31; ++p) path += *p;
  path += "/";
  if (access(path.c_str(), F_OK) != 0) return ".";
  return path;
}

int MakeDirectories(const std::string& path) {
  int result = 0;
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (prefix.empty()) continue;
    result = mkdir(prefix.c_str(), 0777);
    if (result != 0 && errno == EEXIST) {
      // Passed over; it counts as created only when it is a directory.
      struct stat existing;
      result = stat(prefix.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode) ? 0 : -1;
      continue;
    }
    if (result != 0) break;
  }
  return result;
}
