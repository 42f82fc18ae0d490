// bqcli: the Linux client of the secure remote-browser service.
#include <iostream>
#include <optional>

#include "app/ClientRun.h"
#include "app/LaunchOptions.h"
#include "app/Modes.h"
#include "factors/FactorCollection.h"
#include "factors/MachineFactorStore.h"
#include "log/Logger.h"
#include "net/TcpSocket.h"

int main(int argc, char** argv) {
  IgnoreSigpipe();
  const LaunchOptions options = ParseLaunchOptions(argc, argv);
  // Any engaged status ends the program here, 0 included; only an empty optional goes on to the
  // modes below.
  if (const std::optional<int> status = RunPrintMode(options, std::cout, std::cerr)) {
    return *status;
  }
  if (options.collectFactors) {
    Logger log(options.DebugMode());
    logger.store(&log);
    {
      // This scope ends the store's life while log is still published in logger; the pointer is
      // cleared only after that and before log itself dies.
      MachineFactorStore factors;
      PrintMachineFactors(factors, std::cout);
    }
    logger.store(nullptr);
    return 0;
  }
  return RunClient(options);
}
