/*
 * Checks the error table, the recording of server errors and the logging of advisories. The table
 * is tested directly through ServerErrorTextFor, one row per code, because it needs no run. The
 * other tests pass protobuf messages to the handlers with a real RunContext and a LogCapture, then
 * compare the pending error and the exact log lines. A changed dialog text or log format therefore
 * has to be changed here as well.
 */
#include "launcher/ServerErrors.h"

#include <gtest/gtest.h>

#include "BuildConfig.h"
#include "log/testing/LogCapture.h"
#include "run/RunContext.h"

namespace {

using bqprotomsg::Error;

// The reason is "why" for every row, so an expected "why" marks the places where the server's own
// text reaches the user. Codes 17, 19 and 20 have no case in the switch and cover its default
// branch.
TEST(ServerErrorTextFor, EveryCodeOfTheTable) {
  // Built from the same build constant as the code under test, so the test holds for whichever
  // download page is configured.
  const std::string update =
      std::string("Open ") + BQ_DOWNLOAD_PAGE + " to download the new version";
  struct Case {
    int code;
    const char* name;
    std::string message;
    std::string detail;
    LaunchResult result;
  } cases[] = {
      {0, "MESSAGE_CORRUPT", "Received a corrupt message from the server. (0)",
       "Please try logging in again.", LAUNCH_ERROR},
      {1, "CLIENT_TOO_NEW", "Update required", update, LAUNCH_ERROR},
      {2, "FAILED_AUTH", "Authentication failed. (2)", "Please try logging in again.",
       LAUNCH_STARTOVER},
      {3, "CLIENT_CORRUPT", "It looks like the Brisolt app is corrupted. (3)",
       "Relaunch and we'll try to fix it automatically.", LAUNCH_ERROR},
      {4, "MANIFEST_CORRUPT", "One of our fingerprint checks failed. (4)",
       "Server says the manifest is corrupt.", LAUNCH_ERROR},
      {5, "OOB_FAIL", "That one-time password was incorrect. (5)", "Please try again.",
       LAUNCH_ERROR},
      {6, "OOB_TOOMANY", "Too many authentication failures. (6)",
       "You have failed to authenticate too many times.", LAUNCH_ERROR},
      {7, "OOB_NODEVICES", "No phone numbers found for your account. (7)",
       "Please contact your administrator.", LAUNCH_ERROR},
      {8, "USER_FETCH_ERROR", "There's a problem talking to the Brisolt system. (8)",
       "We could not load your user information.", LAUNCH_ERROR},
      {9, "USER_NOT_FOUND", "We couldn't find that user. (9)",
       "Please check the spelling and try again.", LAUNCH_STARTOVER},
      {10, "USER_AMBIGUOUS", "We couldn't find that user. (10)",
       "Please check the spelling and try again.", LAUNCH_STARTOVER},
      {11, "FAILED_API", "There's a problem talking to the Brisolt system. (11)",
       "Error is FAILED_API: why.", LAUNCH_ERROR},
      {12, "PLEASE_LAUNCH", "That user was already set up. (12)",
       "Please login with your username.", LAUNCH_STARTOVER},
      {13, "BAD_INVITE_CODE", "We didn't recognize that invite code. (13)",
       "Please check the code and try again.", LAUNCH_ERROR},
      {14, "USER_LOCKED", "This account has been locked. (14)", "why", LAUNCH_ERROR},
      {15, "USER_OOB_LOCKED", "We've seen too many failed login attempts. (15)", "why",
       LAUNCH_ERROR},
      {16, "SERVER_UNAVAILABLE", "Server is unavailable. (16)", "why", LAUNCH_ERROR},
      {17, "PROTOCOL", "Error PROTOCOL", "why", LAUNCH_ERROR},
      {18, "CLIENT_INCOMPATIBLE", "Update required", update, LAUNCH_ERROR},
      {19, "LOGIN_DISALLOWED_UNTRUSTED", "Error LOGIN_DISALLOWED_UNTRUSTED", "why", LAUNCH_ERROR},
      {20, "LOGIN_DISALLOWED_TIME", "Error LOGIN_DISALLOWED_TIME", "why", LAUNCH_ERROR},
      {200, "UNASSIGNED", "Something went wrong. (200)",
       "Please try again or contact your administrator.", LAUNCH_ERROR},
      {30000, "UNKNOWN", "why", "Please try again or contact your administrator.", LAUNCH_ERROR},
  };
  // The code is streamed into each expectation because a failure in a loop would otherwise not say
  // which row it came from.
  for (const Case& c : cases) {
    const ServerErrorText text = ServerErrorTextFor(c.code, c.name, "why");
    EXPECT_EQ(text.message, c.message) << c.code;
    EXPECT_EQ(text.detail, c.detail) << c.code;
    EXPECT_EQ(text.result, c.result) << c.code;
  }
  // The table always passes a reason, so the fixed text for an empty one needs this separate call.
  EXPECT_EQ(ServerErrorTextFor(30000, "UNKNOWN", "").message, "Something went wrong. (30000)");
}

// Passes three errors through one run, so the state left by one is the starting point of the next
// unless it is reset in between.
TEST(HandleServerError, ReplacesThePendingErrorAndLogs) {
  LogCapture capture;
  RunContext run;
  // Gives the handler something to overwrite: other texts, code 7 and a set client-updated flag.
  // Since force is false here, the later texts can only come from a real replacement.
  run.SetError("earlier", "first error", /*force=*/false, /*clientUpdated=*/true, 7);

  Error error;
  error.set_code(Error::FAILED_AUTH);
  error.set_reason("bad password");
  // FAILED_AUTH is code 2, one of the start-over rows, which is why the flag set above must be
  // gone afterwards.
  EXPECT_EQ(HandleServerError(run, error), LAUNCH_STARTOVER);
  const ErrorReport report = run.error.Snapshot();
  EXPECT_TRUE(run.error.IsPending());
  EXPECT_EQ(report.message, "Authentication failed. (2)");
  EXPECT_EQ(report.detail, "Please try logging in again.");
  EXPECT_EQ(report.code, 2);
  EXPECT_FALSE(report.clientUpdated);  // cleared by a start-over answer
  // The error line carries schema name, number and reason; the two status lines repeat the dialog
  // texts.
  EXPECT_TRUE(capture.Contains(" ERROR: Received Error FAILED_AUTH(2): bad password\n"));
  EXPECT_TRUE(capture.Contains(" STATUS: Authentication failed. (2)\n"));
  EXPECT_TRUE(capture.Contains(" STATUS: Please try logging in again.\n"));

  // No code, no reason: the unknown row, with "unknown reason" as its message.
  run.error.SetClientUpdated(true);
  // A default-constructed Error has neither field set, so both defaults apply and 30000 is looked
  // up. The reason then serves as the message.
  EXPECT_EQ(HandleServerError(run, Error()), LAUNCH_ERROR);
  EXPECT_EQ(run.error.Snapshot().message, "unknown reason");
  EXPECT_EQ(run.error.Snapshot().code, 30000);
  // The counterpart of the start-over case: LAUNCH_ERROR must leave the flag that was just set.
  EXPECT_TRUE(run.error.ClientUpdated());
  EXPECT_TRUE(capture.Contains(" ERROR: Received Error unknown(30000): unknown reason\n"));

  // PLEASE_LAUNCH is recorded and shown like every other code.
  run.ClearError();
  // The pending error was cleared first; otherwise the IsPending check below would pass on the
  // previous one.
  Error launch;
  launch.set_code(Error::PLEASE_LAUNCH);
  EXPECT_EQ(HandleServerError(run, launch), LAUNCH_STARTOVER);
  EXPECT_TRUE(run.error.IsPending());
  EXPECT_TRUE(capture.Contains(" STATUS: That user was already set up. (12)\n"));
}

// Covers an advisory with both fields and one with neither. The result is 0 for both.
TEST(HandleAdvisory, OnlyLogs) {
  LogCapture capture;
  RunContext run;
  bqprotomsg::Advisory advisory;
  advisory.set_code(bqprotomsg::Advisory::INVITE_CODE);
  advisory.set_reason("x");
  EXPECT_EQ(HandleAdvisory(run, advisory), 0);
  EXPECT_TRUE(capture.Contains(" INFO: Received Advisory INVITE_CODE(2): x\n"));
  // The run is new and had no error, so one found here could only come from the advisory.
  EXPECT_FALSE(run.error.IsPending());
  EXPECT_EQ(HandleAdvisory(run, bqprotomsg::Advisory()), 0);
  EXPECT_TRUE(capture.Contains(" INFO: Received Advisory unknown(30000): unknown reason\n"));
}

}  // namespace
