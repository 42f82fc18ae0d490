// The one-time-code windows: the choice of kind and device, and the code entry.
#ifndef BQCLI_GUI_GTK_CODE_WINDOWS_H_
#define BQCLI_GUI_GTK_CODE_WINDOWS_H_

#include <functional>
#include <string>
#include <vector>

#include "bq/ClientGui.h"
#include "gui/gtk/DialogSupport.h"

struct CodeOffers {
  bool voice = false;
  bool sms = false;
  bool app = false;
  std::vector<std::string> voiceDevices;
  std::vector<std::string> smsDevices;
};

struct CodeChoice {
  LaunchResult result = LAUNCH_EXIT;
  int oobType = 0;  // 1 voice call, 2 text message, 3 phone app
  std::string deviceName;
};

// One choice per device, grouped by kind (the phone app has none); the first is selected.
Dismiss OpenCodeChoiceWindow(const CodeOffers& offers, std::function<void(const CodeChoice&)> done);

struct CodeEntry {
  LaunchResult result = LAUNCH_EXIT;  // LAUNCH_RESENDOOB: a new code is wanted
  std::string code;
};

// The code is typed masked; "Resend" asks for a new one.
Dismiss OpenCodeEntryWindow(bool retry, const std::string& deviceName,
                            std::function<void(const CodeEntry&)> done);

#endif  // BQCLI_GUI_GTK_CODE_WINDOWS_H_
