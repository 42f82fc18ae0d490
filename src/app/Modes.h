// The small modes of the process that print something and stop.
#ifndef BQCLI_APP_MODES_H_
#define BQCLI_APP_MODES_H_

#include <optional>
#include <ostream>

#include "app/LaunchOptions.h"

// Runs the mode that options select when it is one of usage, version or version file,
// writing to out, and a failure (the VERSION file that cannot be written) to err. The exit
// status of the process; none when options ask for another mode.
std::optional<int> RunPrintMode(const LaunchOptions& options, std::ostream& out, std::ostream& err);

#endif  // BQCLI_APP_MODES_H_
