// The command line and environment of one process, and the installation-path helpers.
#ifndef BQCLI_APP_LAUNCH_OPTIONS_H_
#define BQCLI_APP_LAUNCH_OPTIONS_H_

#include <cstdint>
#include <string>

// The parsed options. Fields that no argument form fills keep their defaults; the code that
// reads them still honours them. Default construction reads BQLAUNCH_DEBUG and BQLAUNCH_SERVER.
struct LaunchOptions {
  LaunchOptions();

  bool valid = false;
  std::string usageText;
  bool showHelp = false;
  bool showVersion = false;
  bool writeVersionFile = false;
  bool collectFactors = false;
  bool pingTest = false;
  bool guiOption = false;
  std::string hostArg;
  int32_t port = 443;
  std::string directArg;
  std::string urlArg;
  int32_t noProxy = 0;
  std::string proxyUrl;
  std::string proxyUser;
  std::string proxyPassword;
  int32_t logLevel = 2;  // 3 or more is debug mode
  std::string sessionId;
  std::string overrideHost;
  std::string reservedText;

  bool DebugMode() const { return logLevel >= 3; }
};

// The usage text: three lines separated by single newlines.
extern const char USAGE_TEXT[];

LaunchOptions ParseLaunchOptions(int argc, const char* const* argv);

// The installation directory named by the install log in $HOME, with a trailing "/", or "."
// when there is none. launchHost selects the install log's name.
std::string FindInstallDirectory(const std::string& launchHost);

// Creates every directory on path (the part after the last "/" is a file name and is left
// alone). Returns the result of the last mkdir: 0, or -1 when one failed; an existing
// directory counts as created.
int MakeDirectories(const std::string& path);

#endif  // BQCLI_APP_LAUNCH_OPTIONS_H_
