// What the stand-in service serves, read from one JSON file (see server/demo/bqserver.json).
#ifndef BQCLI_SERVER_SERVER_CONFIG_H_
#define BQCLI_SERVER_SERVER_CONFIG_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct OobDevice {
  std::string name;
  std::vector<int> kinds;  // OOBCapability values: 1 voice, 2 text message, 3 phone app
};

struct UserConfig {
  std::string name;
  bool oobRequired = false;
  std::vector<OobDevice> devices;
  std::string code;  // the one-time code to accept; empty: a random one, printed on the log
  bool locked = false;
  std::string lockReason;
};

struct PluginEntry {
  int capabilityType = 0;  // CapabilityType: 16 display, 13 audio
  std::string filename;    // inside the plug-ins folder
};

// Where a step of a conversation goes wrong on purpose, for the client's tests.
struct FaultConfig {
  std::string conversation;  // "launch" or "session"
  std::string step;          // a reply step of that conversation (see Faults.h)
  std::string action;        // see Faults.h
  int code = 0;              // the Error code for "error"
  int delayMs = 0;           // for "delay"
  int after = 0;             // for "dropAfter": the count of received messages
};

struct ServerConfig {
  std::string baseFolder;  // the configuration file's folder; relative folders start here
  std::string bindAddress = "127.0.0.1";

  // Launch server.
  uint16_t launchPort = 47443;
  std::string clientFilesFolder;          // the launcher manifest: every regular file in it
  bool closeAfterRepair = false;          // close the connection once client files were replaced
  std::string sessionHost = "localhost";  // named in SessionEstablished, taken as it is
  int64_t sessionPort = 47445;            // as it is too: tests want ports above 65535
  int oobAttempts = 3;                    // wrong codes before OOB_TOOMANY
  std::vector<UserConfig> users;

  // Session server.
  uint16_t listenSessionPort = 47445;
  std::string pluginsFolder;  // the session manifest: every regular file in it
  std::vector<PluginEntry> plugins;
  std::string clientExecutable;         // full path of the copy ClientSignature is checked against
  std::string upgradeFile;              // full path of the executable ordered as an upgrade
  int upgradeTimes = 0;                 // how many authorisations get the upgrade, first come
  std::map<int, std::string> displays;  // display index -> "echo", "tcp:HOST:PORT", "generate:RATE"
  std::string audio;                    // "" none, "tone:HZ", or a PCM file's full path
  int timestampSeconds = 15;            // timestamp requests to a running session

  // Operator console and transfers.
  std::string controlSocket;    // Unix socket path; empty: none
  std::string downloadsFolder;  // files the console may offer for download
  std::string uploadsFolder;    // where uploads are stored

  // Message log.
  std::string recordFile;  // JSON lines of every message; empty: none
  bool logMedia = true;    // log display and audio messages too

  std::vector<FaultConfig> faults;
};

// Reads path into config. False with a one-line reason in *error: unreadable or malformed
// JSON, a value of the wrong type, a folder or file that is missing, a name leaving its folder.
// A top-level "feed" section belongs to the update feed and is not read here.
bool LoadServerConfig(const std::string& path, ServerConfig* config, std::string* error);

// The configuration without a file: the old defaults (launch server answering timestamps,
// session server with nothing to serve).
ServerConfig DefaultServerConfig();

#endif  // BQCLI_SERVER_SERVER_CONFIG_H_
