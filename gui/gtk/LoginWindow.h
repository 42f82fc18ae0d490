// The login window: user name (with the saved names), invite code, Remember.
#ifndef BQCLI_GUI_GTK_LOGIN_WINDOW_H_
#define BQCLI_GUI_GTK_LOGIN_WINDOW_H_

#include <functional>
#include <string>
#include <vector>

#include "bq/ClientGui.h"
#include "gui/gtk/DialogSupport.h"

struct LoginForm {
  std::vector<std::string> savedNames;  // newest first; the first is offered
  std::string userName;
  std::string inviteCode;
  bool remember = false;
};

struct LoginAnswer {
  LaunchResult result = LAUNCH_EXIT;
  LoginForm form;  // what the person typed, on LAUNCH_SUCCESS
};

// Opens the window; done is called once with the answer. "Check for updates" (shown when
// onCheckUpdates is set) calls it without closing the window. "Forget" (shown when onForget is
// set; usable while the name in the field is a saved one) takes that name off the list and
// calls onForget with it.
Dismiss OpenLoginWindow(const LoginForm& form, std::function<void()> onCheckUpdates,
                        std::function<void(const std::string& name)> onForget,
                        std::function<void(const LoginAnswer&)> done);

// The saved names of the exchange block's user name field ("a;b;c").
std::vector<std::string> SplitSavedNames(const std::string& field);

#endif  // BQCLI_GUI_GTK_LOGIN_WINDOW_H_
