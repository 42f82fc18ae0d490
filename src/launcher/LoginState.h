// What the login at the launch server keeps: the texts the user gives through the GUI module,
// the one-time-code choices the server offers, and what the server answers.
#ifndef BQCLI_LAUNCHER_LOGIN_STATE_H_
#define BQCLI_LAUNCHER_LOGIN_STATE_H_

#include <cstdint>
#include <string>
#include <vector>

// Owned by Main; main thread only, except where the login's own threads are joined before the
// main thread reads what they wrote.
struct LoginState {
  // Texts exchanged with the GUI module.
  std::string spareText;
  std::string userName;
  std::string inviteCode;
  std::string oobCode;
  std::string deviceName;
  int32_t oobType = 0;
  bool oobRequired = false;
  bool oobApp = false;
  bool oobSms = false;
  bool oobVoice = false;
  bool remember = true;
  std::vector<std::string> voiceDevices;
  std::vector<std::string> smsDevices;

  // The route of the run: through the launch server, or straight to a session server.
  bool launcherUsed = false;
  // What the launch server names for the session; the session id is never logged.
  std::string sessionHost;
  uint16_t sessionPort = 443;
  std::string sessionId;
  int32_t serverEnvironment = 1;  // 1 production, 2 development, 3 quality assurance, 4 staging
};

#endif  // BQCLI_LAUNCHER_LOGIN_STATE_H_
