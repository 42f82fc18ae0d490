// The callbacks through which the GUI module reaches the run.
#ifndef BQCLI_APP_GUI_CALLBACKS_H_
#define BQCLI_APP_GUI_CALLBACKS_H_

// The module asks for an update check (context is the Main object).
void MainOnUpdatesCB(void* context);
// A GUI event: 101 asks for an update check; 105 forgets the saved user name data points to
// (a zero-terminated text), or every saved name when data is null.
void MainOnGUICB(void* context, int event, void* data);

constexpr int GUI_EVENT_CHECK_UPDATES = 101;
constexpr int GUI_EVENT_CLEAR_USER_NAMES = 105;

#endif  // BQCLI_APP_GUI_CALLBACKS_H_
