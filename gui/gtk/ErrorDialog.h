// The error dialog: the client's message and detail, Try again and Quit; and the notice that
// the client was updated and must start again.
#ifndef BQCLI_GUI_GTK_ERROR_DIALOG_H_
#define BQCLI_GUI_GTK_ERROR_DIALOG_H_

#include <functional>
#include <string>

#include "bq/ClientGui.h"
#include "gui/gtk/DialogSupport.h"

struct ErrorReport {
  std::string message;
  std::string detail;
  int serverEnvironment = 1;
  int errorCode = 0;
  bool onlyQuit = false;  // the client's files were replaced: it must be started again
};

// What the person reads: the message and detail as one text (the server's code taken off the
// message and given on a line of its own), and that line ("Error code 9."; empty for code 0).
struct ErrorText {
  std::string text;
  std::string codeLine;
};
ErrorText HumaneError(const ErrorReport& report);

// Whether the report only says that the client's files were replaced (shown as information,
// not as an error).
bool IsUpdatedNotice(const ErrorReport& report);

// done gets LAUNCH_STARTOVER (Try again) or LAUNCH_EXIT (Quit, Restart, Escape, closed).
Dismiss OpenErrorDialog(const ErrorReport& report, std::function<void(LaunchResult)> done);

// The name of a server environment other than production; empty for production.
std::string EnvironmentName(int serverEnvironment);

#endif  // BQCLI_GUI_GTK_ERROR_DIALOG_H_
