// The normal client run of the process: the single-instance lock and the restart loop.
#ifndef BQCLI_APP_CLIENT_RUN_H_
#define BQCLI_APP_CLIENT_RUN_H_

#include "app/LaunchOptions.h"

// Takes the lock on bqcli.lock in the current directory (unless debug mode or
// BQ_MULTIPLE_INSTANCE allows several instances); false when another instance holds it. The
// lock is held until the process ends.
bool TakeSingleInstanceLock(const LaunchOptions& options);

// Runs the client until a run ends with anything but LAUNCH_STARTOVER. Returns 0.
int RunClient(const LaunchOptions& options);

#endif  // BQCLI_APP_CLIENT_RUN_H_
