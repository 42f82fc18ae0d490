#include "app/GuiCallbacks.h"

#include <exception>

#include "app/Main.h"

// No exception may leave these: they are called from the GUI module's code.
void MainOnUpdatesCB(void* context) {
  try {
    if (context == nullptr) return;
    Main& main = *static_cast<Main*>(context);
    // The person asked: the answer is shown either way.
    if (main.run.gui != nullptr) main.CheckForUpdate(/*interactive=*/true);
  } catch (const std::exception& e) {
    LOG_ERROR("Exception caught in MainOnUpdatesCB: " << e.what());
  }
}

void MainOnGUICB(void* context, int event, void*) {
  try {
    if (context == nullptr) return;
    if (event == GUI_EVENT_CHECK_UPDATES) MainOnUpdatesCB(context);
    // GUI_EVENT_CLEAR_USER_NAMES: on Linux the saved user names are never stored, so there
    // is nothing to clear. Other events are ignored.
  } catch (const std::exception& e) {
    LOG_ERROR("Exception caught in MainOnGUICB: " << e.what());
  }
}
