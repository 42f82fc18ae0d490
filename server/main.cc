// bqserver: the stand-in launch and session server that bqcli is developed and tested against.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "server/Conversation.h"
#include "server/TlsServer.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

int Usage() {
  std::cerr << "Usage: bqserver --pki DIR [--port N] [--bind ADDRESS]\n"
               "  DIR holds server.crt, server.key and client-cas.crt (scripts/make-test-pki.sh)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  TlsServerConfig config;
  config.port = 47443;
  std::string pki;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--pki") {
      pki = argv[++i];
    } else if (arg == "--port") {
      config.port = static_cast<uint16_t>(atoi(argv[++i]));
    } else if (arg == "--bind") {
      config.bindAddress = argv[++i];
    } else {
      return Usage();
    }
  }
  if (pki.empty()) return Usage();
  config.certFile = pki + "/server.crt";
  config.keyFile = pki + "/server.key";
  config.caFile = pki + "/client-cas.crt";

  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, RequestStop);
  signal(SIGTERM, RequestStop);

  TlsServer server;
  const bool started = server.Start(config, [](SSL* ssl) {
    SslStream stream(ssl);
    std::cout << "bqserver: client connected" << std::endl;
    Conversation(stream, std::cout).Run();
  });
  if (!started) {
    std::cerr << "bqserver: " << server.Error() << "\n";
    return 1;
  }
  std::cout << "bqserver: listening on " << config.bindAddress << ":" << server.Port() << std::endl;
  while (!stopRequested) usleep(200 * 1000);
  std::cout << "bqserver: stopping" << std::endl;
  server.Stop();
  return 0;
}
