/*
 * Turns an error message from the server into the run's pending error and the result the login
 * goes on with. HandleServerError fills in defaults for missing fields, looks up the texts with
 * ServerErrorTextFor, replaces the pending error and logs both texts as status lines. The lookup
 * is a pure function of its arguments, so it can be checked without a run. Advisories take a
 * separate path that ends in the log and leaves the pending error alone.
 */
#include "launcher/ServerErrors.h"

#include "BuildConfig.h"
#include "run/RunContext.h"

namespace {

// Stands in for a missing code and is also a case of the table, so an error without a code gets
// the same row as one that carries 30000.
constexpr int UNKNOWN_CODE = 30000;

std::string UpdateRequiredDetail() {
  return std::string("Open ") + BQ_DOWNLOAD_PAGE + " to download the new version";
}

}  // namespace

ServerErrorText ServerErrorTextFor(int code, const std::string& name, const std::string& reason) {
  const char* again = "Please try logging in again.";
  const char* spelling = "Please check the spelling and try again.";
  const char* contact = "Please try again or contact your administrator.";
  switch (code) {
    case 0:
      return {"Received a corrupt message from the server. (0)", again, LAUNCH_ERROR};
    // Both codes lead to the same download advice, and their text carries no number; the code
    // itself is still recorded by HandleServerError.
    case 1:
    case 18:
      return {"Update required", UpdateRequiredDetail(), LAUNCH_ERROR};
    case 2:
      return {"Authentication failed. (2)", again, LAUNCH_STARTOVER};
    case 3:
      return {"It looks like the Brisolt app is corrupted. (3)",
              "Relaunch and we'll try to fix it automatically.", LAUNCH_ERROR};
    case 4:
      return {"One of our fingerprint checks failed. (4)", "Server says the manifest is corrupt.",
              LAUNCH_ERROR};
    case 5:
      return {"That one-time password was incorrect. (5)", "Please try again.", LAUNCH_ERROR};
    case 6:
      return {"Too many authentication failures. (6)",
              "You have failed to authenticate too many times.", LAUNCH_ERROR};
    case 7:
      return {"No phone numbers found for your account. (7)", "Please contact your administrator.",
              LAUNCH_ERROR};
    case 8:
      return {"There's a problem talking to the Brisolt system. (8)",
              "We could not load your user information.", LAUNCH_ERROR};
    case 9:
      return {"We couldn't find that user. (9)", spelling, LAUNCH_STARTOVER};
    case 10:
      return {"We couldn't find that user. (10)", spelling, LAUNCH_STARTOVER};
    // The one row that shows the schema name in its detail: FAILED_API with reason "why" gives
    // "Error is FAILED_API: why."
    case 11:
      return {"There's a problem talking to the Brisolt system. (11)",
              "Error is " + name + ": " + reason + ".", LAUNCH_ERROR};
    case 12:
      return {"That user was already set up. (12)", "Please login with your username.",
              LAUNCH_STARTOVER};
    case 13:
      return {"We didn't recognize that invite code. (13)", "Please check the code and try again.",
              LAUNCH_ERROR};
    case 14:
      return {"This account has been locked. (14)", reason, LAUNCH_ERROR};
    case 15:
      return {"We've seen too many failed login attempts. (15)", reason, LAUNCH_ERROR};
    case 16:
      return {"Server is unavailable. (16)", reason, LAUNCH_ERROR};
    case 200:
      return {"Something went wrong. (200)", contact, LAUNCH_ERROR};
    // The server's reason moves up to be the message here. The fixed text needs an empty reason,
    // which through HandleServerError means one that is present but empty, since a missing one
    // arrives as "unknown reason".
    case UNKNOWN_CODE:
      return {reason.empty() ? "Something went wrong. (30000)" : reason, contact, LAUNCH_ERROR};
    // Codes without a row still give a readable dialog: 17 named PROTOCOL becomes "Error PROTOCOL"
    // with the reason as detail.
    default:
      return {"Error " + name, reason, LAUNCH_ERROR};
  }
}

LaunchResult HandleServerError(RunContext& run, const bqprotomsg::Error& error) {
  const std::string reason = error.has_reason() ? error.reason() : "unknown reason";
  const std::string name = error.has_code() ? ErrorCodeName(error) : "unknown";
  // Presence is tested, not the value, because 0 is a code with a row of its own.
  const int code = error.has_code() ? error.code() : UNKNOWN_CODE;
  RUN_LOG_ERROR(run, "Received Error " << name << "(" << code << "): " << reason);
  const ServerErrorText text = ServerErrorTextFor(code, name, reason);
  run.error.Replace(text.message, text.detail, code);
  // Replace leaves the client-updated flag as it was, so it is cleared separately when the user is
  // to log in again. With LAUNCH_ERROR the flag survives.
  if (text.result == LAUNCH_STARTOVER) run.error.SetClientUpdated(false);
  RUN_LOG_STATUS(run, text.message);
  RUN_LOG_STATUS(run, text.detail);
  return text.result;
}

// The return value is 0 whatever the advisory says, so it carries no information for the caller.
int HandleAdvisory(RunContext& run, const bqprotomsg::Advisory& advisory) {
  const std::string reason = advisory.has_reason() ? advisory.reason() : "unknown reason";
  const std::string name = advisory.has_code() ? AdvisoryCodeName(advisory) : "unknown";
  // The same number as UNKNOWN_CODE, but here it appears only in the log line.
  const int code = advisory.has_code() ? advisory.code() : 30000;
  RUN_LOG_INFO(run, "Received Advisory " << name << "(" << code << "): " << reason);
  return 0;
}
