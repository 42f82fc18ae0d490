// The login at the launch server.
#ifndef BQCLI_LAUNCHER_LOGIN_H_
#define BQCLI_LAUNCHER_LOGIN_H_

#include "bq/ClientGui.h"

class RunContext;

// Logs the user in and obtains a session; runs on the main thread and owns the login windows.
LaunchResult GetNewSessionID(RunContext& run);

#endif  // BQCLI_LAUNCHER_LOGIN_H_
