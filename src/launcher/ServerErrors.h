// Server errors become the pending error of the run; advisories are only logged.
#ifndef BQCLI_LAUNCHER_SERVER_ERRORS_H_
#define BQCLI_LAUNCHER_SERVER_ERRORS_H_

#include <string>

#include "bq/ClientGui.h"
#include "bqmsg.pb.h"

class RunContext;

// The dialog texts and result of an error code; name is the code's schema name (or
// "unknown") and reason the server's text (or "unknown reason").
struct ServerErrorText {
  std::string message;
  std::string detail;
  LaunchResult result;
};
ServerErrorText ServerErrorTextFor(int code, const std::string& name, const std::string& reason);

// Records error as the pending error (replacing any other) and logs it. Returns
// LAUNCH_STARTOVER for the codes after which a new login may succeed, else LAUNCH_ERROR.
LaunchResult HandleServerError(RunContext& run, const bqprotomsg::Error& error);
int HandleAdvisory(RunContext& run, const bqprotomsg::Advisory& advisory);

#endif  // BQCLI_LAUNCHER_SERVER_ERRORS_H_
