#include "launcher/Login.h"

#include "BuildConfig.h"
#include "run/RunContext.h"

LaunchResult GetNewSessionID(RunContext& run) {
  // This build has no launch-server conversation yet: say so instead of pretending to log in.
  RUN_LOG_ERROR(run, "Login at the launch server is not part of this build.");
  run.SetError("Login is not available.", "This build of the client cannot log in yet.",
               /*force=*/false, /*clientUpdated=*/false, 0);
  return LAUNCH_FAIL;
}
