// Test support: the pieces of the remote browser on screen that the test and the click benchmark
// share: the browser behind the stand-in service, the service relaying to it, the viewer.
#ifndef BQCLI_TESTS_E2E_BROWSER_STACK_H_
#define BQCLI_TESTS_E2E_BROWSER_STACK_H_

#include <string>
#include <vector>

#include "net/testing/TempDir.h"
#include "server/testing/ScriptedClient.h"
#include "tests/e2e/BrowserDesk.h"

// What a VNC viewer needs to show a display without asking anything: no security (Xvnc
// serves loopback only), no dialogs on errors. {host} and {port} are the display plug-in's.
inline const std::vector<std::string>& ViewerWords() {
  static const std::vector<std::string> words = {"vncviewer", "-SecurityTypes", "None",
                                                 "-AlertOnFatalError=0", "-ReconnectOnError=0"};
  return words;
}
// BQ_DISPLAY_AGENT for the display plug-in: the viewer, connected to the plug-in's port.
std::string ViewerAgentSetting();

// Every tool the remote browser on screen needs.
const std::vector<std::string>& BrowserTools();

// The browser's script (server/browser/start-browser.sh) in the background.
class RemoteBrowser {
 public:
  // Runs the script in folder and waits up to a minute for it to be ready. False with the
  // script's output in *error otherwise.
  bool Start(const std::string& folder, std::string* error);
  bool Exited() { return script_.Exited(); }
  void Stop() { script_.Stop(); }
  std::string Log() const { return script_.Log(); }
  // DISPLAY and XAUTHORITY of the browser's screen.
  const std::vector<std::string>& Environment() const { return environment_; }
  int vncPort() const { return vncPort_; }

 private:
  BackgroundProcess script_;
  std::vector<std::string> environment_;
  int vncPort_ = 0;
};

// Sets service up for a browser session: the login users, the launch port, our plug-ins from
// pluginDir, display 0 relayed to Xvnc on vncPort and a 440 Hz tone.
void ConfigureBrowserService(TestService& service, uint16_t launchPort, int vncPort,
                             const std::string& pluginDir);
// Starts service, waiting up to a minute while another program holds its launch port.
bool StartServiceWhenFree(TestService& service);

// An installation folder for the built client: bqcli, the test PKI's certificates and the
// scripted GUI module, whose script logs in as a user without a one-time code.
void PrepareInstallation(const TempDir& install);
// The client's environment in install: the GUI script, the viewer on the display that
// viewerEnvironment names, the sound into install/sound.pcm.
std::vector<std::string> ClientEnvironment(const TempDir& install,
                                           const std::vector<std::string>& viewerEnvironment);

// The X window id of the viewer's window on the display that environment names, or "".
std::string ViewerWindow(const std::vector<std::string>& environment);

#endif  // BQCLI_TESTS_E2E_BROWSER_STACK_H_
