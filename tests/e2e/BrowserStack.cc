/*
 * Prepares the pieces of an on-screen browser session, which the caller joins in order.
 * RemoteBrowser::Start runs the browser script and reads the display and VNC port from its log;
 * the port then goes to ConfigureBrowserService, which must run before StartServiceWhenFree. On
 * the client's side PrepareInstallation fills a folder, and ClientEnvironment returns settings
 * that point at the files in it.
 */
#include "tests/e2e/BrowserStack.h"

#include <filesystem>
#include <thread>

#include "net/testing/TlsTestServer.h"
#include "server/testing/LoginUsers.h"

// Gives "exec:vncviewer -SecurityTypes None -AlertOnFatalError=0 -ReconnectOnError=0
// {host}::{port}". The double colon makes the viewer read the number as a TCP port; after a single
// colon a small number would be a display number.
std::string ViewerAgentSetting() {
  std::string setting = "exec:";
  for (const std::string& word : ViewerWords()) setting += word + " ";
  return setting + "{host}::{port}";
}

const std::vector<std::string>& BrowserTools() {
  static const std::vector<std::string> tools = {
      "Xvfb",    "Xvnc",    "openbox", "xauth",  "mcookie",  "chromium", "vncviewer",
      "xdotool", "xclip",   "import",  "convert", "compare", "identify"};
  return tools;
}

bool RemoteBrowser::Start(const std::string& folder, std::string* error) {
  const std::string logPath = folder + ".log";
  // The wait also ends when the script exits, so the log is searched once more to tell a ready
  // browser from a dead one.
  if (!script_.Start({BROWSER_SCRIPT, folder, "1280x800"}, {}, logPath) ||
      !WaitFor([&] { return Log().find("\nready\n") != std::string::npos || script_.Exited(); },
               std::chrono::seconds(60)) ||
      Log().find("\nready\n") == std::string::npos) {
    *error = "the browser did not start:\n" + Log();
    return false;
  }
  const std::string log = Log();
  const size_t display = log.find("display :");
  const size_t vnc = log.find("vnc 127.0.0.1:");
  if (display == std::string::npos || vnc == std::string::npos) {
    *error = "the browser's script named no display or port:\n" + log;
    return false;
  }
  // "display :" has nine characters; skipping eight keeps the colon, so a line "display :7"
  // becomes DISPLAY=:7.
  const size_t nameStart = display + 8;
  environment_ = {"DISPLAY=" + log.substr(nameStart, log.find('\n', nameStart) - nameStart),
                  "XAUTHORITY=" + folder + "/xauth"};
  vncPort_ = std::atoi(log.c_str() + vnc + 14);
  return vncPort_ > 0;
}

void ConfigureBrowserService(TestService& service, uint16_t launchPort, int vncPort,
                             const std::string& pluginDir) {
  ServerConfig& config = service.config();
  config.users = LoginUsers("Locked for the test.");
  config.launchPort = launchPort;
  // copy_file throws when the target exists, so a service can be configured only once.
  for (const char* plugin : {"libbqdisplay.so", "libbqaudio.so"}) {
    std::filesystem::copy_file(pluginDir + "/" + plugin, service.dir().Path("plugins/") + plugin);
  }
  config.plugins = {{16, "libbqdisplay.so"}, {13, "libbqaudio.so"}};
  config.displays = {{0, "tcp:127.0.0.1:" + std::to_string(vncPort)}};
  config.audio = "tone:440";
}

bool StartServiceWhenFree(TestService& service) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!service.Start()) {
    // Checked only after a failed attempt, so at least one start is tried. Any failure is retried,
    // whatever its cause.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return true;
}

std::string ViewerWindow(const std::vector<std::string>& environment) {
  std::string ids;
  if (RunTool({"xdotool", "search", "--name", "TigerVNC"}, environment, &ids) != 0) return "";
  // xdotool prints one id per line and the first is taken; without a newline find gives npos and
  // the whole text is kept.
  return ids.substr(0, ids.find('\n'));
}

void PrepareInstallation(const TempDir& install) {
  namespace fs = std::filesystem;
  fs::copy_file(BQCLI_PATH, install.Path("bqcli"));
  fs::permissions(install.Path("bqcli"), fs::perms::owner_all);
  for (const char* file : {"bq-all-certs.crt", "generic_client.pem"}) {
    install.CopyIn(TestDataPath(file), file);
  }
  // Throws if the link exists, so each call needs a fresh folder.
  fs::create_symlink(SCRIPTED_MODULE_PATH, install.Path("screens.so"));
  install.Write("script", "user: plain\nerror_result: exit\n");
}

std::vector<std::string> ClientEnvironment(const TempDir& install,
                                           const std::vector<std::string>& viewerEnvironment) {
  std::vector<std::string> environment = viewerEnvironment;
  environment.insert(
      environment.end(),
      {"BQ_GUI_SCRIPT=" + install.Path("script"), "BQ_GUI_RECORD=" + install.Path("record"),
       "HOME=" + install.path(), "BQ_AUDIO_SINK=file:" + install.Path("sound.pcm"),
       "BQ_DISPLAY_AGENT=" + ViewerAgentSetting()});
  return environment;
}
