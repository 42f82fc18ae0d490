// The entry points of screens.so, the terminal GUI module.
// Only the two entry points leave the module; everything else is hidden.
#pragma GCC visibility push(default)
#include "bq/ClientGui.h"
#pragma GCC visibility pop

#include "gui/terminal/TerminalGui.h"

extern "C" ClientGui* CreateClientGUI() {
  try {
    return new TerminalGui();
  } catch (...) {
    return nullptr;
  }
}

extern "C" void DestroyClientGUI(ClientGui* gui) { delete gui; }
