// bqcli: the Linux client of the secure remote-browser service.
#include <iostream>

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
  if (RunPrintMode(options, std::cout)) return 0;
  if (options.collectFactors) {
    Logger log(options.DebugMode());
    logger.store(&log);
    {
      MachineFactorStore factors;
      PrintMachineFactors(factors, std::cout);
    }
    logger.store(nullptr);
    return 0;
  }
  return RunClient(options);
}
