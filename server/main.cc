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

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

int Usage() {
  std::cerr << "Usage: bqserver --pki DIR [--config FILE] [--port N] [--bind ADDRESS]\n"
               "  DIR holds server.crt, server.key and client-cas.crt (scripts/make-test-pki.sh)\n"
               "  FILE is the JSON configuration (server/demo/bqserver.json); --port and --bind\n"
               "  override its launch port and address\n";
  return 2;
}

bool ParsePort(const std::string& text, uint16_t* port) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// The "feed" section of the configuration file, if it has one: the update feed then runs too,
// with the test PKI's server certificate unless the section names another.
bool ReadFeedSection(const std::string& configFile, const std::string& pki, FeedConfig* feed,
                     bool* present, std::string* error) {
  *present = false;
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
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--pki") {
      pki = value;
    } else if (arg == "--config") {
      configFile = value;
    } else if (arg == "--port") {
      if (!ParsePort(value, &port)) return Usage();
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
  if (portGiven) config.launchPort = port;
  if (!bind.empty()) config.bindAddress = bind;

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
  console.Stop();
  feed.Stop();
  service.Stop();
  return 0;
}
