#include "launcher/Login.h"

#include "app/Main.h"

LaunchResult GetNewSessionID(Main& main) {
  // This build has no launch-server conversation yet: say so instead of pretending to log in.
  MAIN_LOG_ERROR(main, "Login at the launch server is not part of this build.");
  main.SetError("Login is not available.", "This build of the client cannot log in yet.",
                /*force=*/false, /*clientUpdated=*/false, 0);
  return LAUNCH_FAIL;
}
