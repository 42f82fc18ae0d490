#include "app/GuiCallbacks.h"

#include <exception>

#include "app/Main.h"

namespace {

// The update check of this build: there is no feed reader yet, so the user is told so.
void RunUpdateCheck(Main& main) {
  MAIN_LOG_INFO(main, "Update check: this build has no update check.");
  if (main.run.gui) main.run.gui->ShowInfo("Updates", "This build cannot check for updates.", 0);
}

}  // namespace

// No exception may leave these: they are called from the GUI module's code.
void MainOnUpdatesCB(void* context) {
  try {
    if (context) RunUpdateCheck(*static_cast<Main*>(context));
  } catch (const std::exception& e) {
    LOG_ERROR("Exception caught in MainOnUpdatesCB: " << e.what());
  }
}

void MainOnGUICB(void* context, int event, void*) {
  try {
    if (context == nullptr) return;
    if (event == GUI_EVENT_CHECK_UPDATES) RunUpdateCheck(*static_cast<Main*>(context));
    // GUI_EVENT_CLEAR_USER_NAMES: on Linux the saved user names are never stored, so there
    // is nothing to clear. Other events are ignored.
  } catch (const std::exception& e) {
    LOG_ERROR("Exception caught in MainOnGUICB: " << e.what());
  }
}
