#include "app/GuiCallbacks.h"

#include <exception>

#include "app/Main.h"
#include "launcher/UserNames.h"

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

void MainOnGUICB(void* context, int event, void* data) {
  try {
    if (context == nullptr) return;
    if (event == GUI_EVENT_CHECK_UPDATES) MainOnUpdatesCB(context);
    if (event == GUI_EVENT_CLEAR_USER_NAMES) {
      // Without data every saved name goes; with a name, that one.
      const std::string name = data != nullptr ? static_cast<const char*>(data) : "";
      SavedUserNames::Update([&name](const std::string& saved) {
        return name.empty() ? std::string() : ForgetUserName(saved, name);
      });
    }
    // Other events are ignored.
  } catch (const std::exception& e) {
    LOG_ERROR("Exception caught in MainOnGUICB: " << e.what());
  }
}
