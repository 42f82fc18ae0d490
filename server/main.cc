// bqserver: the stand-in launch and session server that bqcli is developed and tested against.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>

#include <fstream>
#include <memory>

#include "server/Console.h"
#include "server/ServerConfig.h"
#include "server/ServerLog.h"
#include "server/Service.h"
#include "server/feed/FeedConfig.h"
#include "server/feed/FeedServer.h"

namespace {

// The only state the signal handler touches: volatile sig_atomic_t is a type that a handler can
// set without a lock or a torn write.
volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

// What the service serves, on which ports, and where its settings come from.
void PrintUsage(std::ostream& out) {
  // The help text takes the address and ports from the defaults, so it stays right when those
  // change.
  const ServerConfig defaults = DefaultServerConfig();
  out << "Usage: bqserver --pki DIR [--config FILE] [--port N] [--bind ADDRESS]\n"
         "       bqserver --help\n"
         "The stand-in Brisolt service, to try and test bqcli on one machine. It serves:\n"
         "  the launch server (login, client file repair) on ADDRESS:N (default "
      << defaults.bindAddress << ":" << defaults.launchPort
      << ")\n"
         "  the session server (display, sound, file transfers) on the session \"port\" of FILE\n"
         "    (default "
      << defaults.listenSessionPort
      << ")\n"
         "  the update feed on the \"port\" of the \"feed\" section of FILE (none without one;\n"
         "    the demo configuration: 47444)\n"
         "  the operator console on standard input, and on the Unix socket that the \"console\"\n"
         "    section of FILE names (the demo: bqserver.sock beside FILE)\n"
         "DIR holds server.crt, server.key and client-cas.crt; bqserver-make-pki DIR makes a\n"
         "test PKI there.\n"
         "FILE is the JSON configuration; its folders are relative to its own folder. The demo\n"
         "configuration is /usr/share/bqserver/demo/bqserver.json in the Debian package\n"
         "(server/demo/bqserver.json in the source tree): copy its folder to a writable place\n"
         "first. See bqserver(1).\n";
}

// Exit status 2 means a bad command line; failures after parsing return 1.
int Usage() {
  PrintUsage(std::cerr);
  return 2;
}

bool ParsePort(const std::string& text, uint16_t* port) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // strtol stops at the first character it cannot use, so "80x" leaves end on the x and is
  // refused; an empty text leaves end on the terminator and needs its own test. The range is
  // checked on the long, before narrowing: 65536 would otherwise become 0. Port 0 itself passes.
  if (text.empty() || *end != '\0' || value < 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// The "feed" section of the configuration file, if it has one: the update feed then runs too,
// with the test PKI's server certificate unless the section names another.
bool ReadFeedSection(const std::string& configFile, const std::string& pki, FeedConfig* feed,
                     bool* present, std::string* error) {
  *present = false;
  // Covers bad JSON as well as a value of the wrong type, which POCO also reports by exception;
  // both become an error text that names the file.
  try {
    std::ifstream in(configFile);
    Poco::JSON::Parser parser;
    const Poco::JSON::Object::Ptr root = parser.parse(in).extract<Poco::JSON::Object::Ptr>();
    if (root.isNull() || !root->has("feed")) return true;
    const std::string baseDir = Poco::Path(configFile).makeParent().toString();
    if (!ReadFeedConfig(root->getObject("feed"), baseDir, feed, error)) return false;
  } catch (const Poco::Exception& e) {
    *error = configFile + ": " + e.displayText();
    return false;
  }
  // Filled in after the section is read, so a name given there wins over the one from pki.
  if (feed->certFile.empty()) feed->certFile = pki + "/server.crt";
  if (feed->keyFile.empty()) feed->keyFile = pki + "/server.key";
  *present = true;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pki, configFile, bind;
  uint16_t port = 0;
  bool portGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(std::cout);
      return 0;
    }
    // From here on an option needs a value, so one that stands last is a usage error, whether
    // known or not.
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--pki") {
      pki = value;
    } else if (arg == "--config") {
      configFile = value;
    } else if (arg == "--port") {
      if (!ParsePort(value, &port)) return Usage();
      // Port 0 is a valid request, so a flag rather than the value tells whether the option was
      // given.
      portGiven = true;
    } else if (arg == "--bind") {
      bind = value;
    } else {
      return Usage();
    }
  }
  if (pki.empty()) return Usage();

  ServerConfig config = DefaultServerConfig();
  std::string error;
  if (!configFile.empty() && !LoadServerConfig(configFile, &config, &error)) {
    std::cerr << "bqserver: " << error << "\n";
    return 1;
  }
  FeedConfig feedConfig;
  bool feedConfigured = false;
  if (!configFile.empty() &&
      !ReadFeedSection(configFile, pki, &feedConfig, &feedConfigured, &error)) {
    std::cerr << "bqserver: " << error << "\n";
    return 1;
  }
  // Applied after the file is loaded, so that the command line wins over it; the update feed keeps
  // the address and port of its own config.
  if (portGiven) config.launchPort = port;
  if (!bind.empty()) config.bindAddress = bind;

  // With the default action, writing to a connection that the peer has closed would end the whole
  // process; ignored, the write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, RequestStop);
  signal(SIGTERM, RequestStop);

  ServerLog log(std::cout);
  log.set_logMedia(config.logMedia);
  if (!config.recordFile.empty() && !log.StartRecording(config.recordFile, &error)) {
    std::cerr << "bqserver: " << error << "\n";
    return 1;
  }
  Service service(config, pki, log);
  if (!service.Start(&error)) {
    std::cerr << "bqserver: " << error << "\n";
    return 1;
  }
  // The ports are asked of the running service, as the configured value may be 0.
  log.Line("listening on " + config.bindAddress + ":" + std::to_string(service.launchPort()) +
           " (launch) and " + config.bindAddress + ":" + std::to_string(service.sessionPort()) +
           " (session)");
  FeedServer feed(std::cout);
  if (feedConfigured) {
    if (!feed.Start(feedConfig)) {
      std::cerr << "bqserver: " << feed.Error() << "\n";
      return 1;
    }
    log.Line("update feed on " + feedConfig.bindAddress + ":" + std::to_string(feed.Port()));
  }
  ConsoleServer console(service.state(), std::cout);
  if (!console.Start(STDIN_FILENO, config.controlSocket, &error)) {
    std::cerr << "bqserver: " << error << "\n";
    return 1;
  }
  while (!stopRequested) usleep(200 * 1000);
  log.Line("stopping");
  // The console goes first because it uses the service's state, which has to last until the
  // console has ended. Stop is also called on a feed that was not configured and so never started.
  console.Stop();
  feed.Stop();
  service.Stop();
  return 0;
}
