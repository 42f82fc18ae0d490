// The small modes of the process that print something and stop.
#ifndef BQCLI_APP_MODES_H_
#define BQCLI_APP_MODES_H_

#include <ostream>

#include "app/LaunchOptions.h"

// Runs the mode that options select when it is one of usage, version or version file,
// writing to out. False when options ask for another mode.
bool RunPrintMode(const LaunchOptions& options, std::ostream& out);

#endif  // BQCLI_APP_MODES_H_
