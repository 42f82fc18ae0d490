// The error dialog: the server's message and detail, Try again and Quit.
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

// done gets LAUNCH_STARTOVER (Try again) or LAUNCH_EXIT (Quit, Escape, closed).
Dismiss OpenErrorDialog(const ErrorReport& report, std::function<void(LaunchResult)> done);

// The name of a server environment other than production; empty for production.
std::string EnvironmentName(int serverEnvironment);

#endif  // BQCLI_GUI_GTK_ERROR_DIALOG_H_
