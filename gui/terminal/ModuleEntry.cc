// The entry points of screens.so: the desktop windows when a display is reachable (or BQ_GUI
// asks for them) and they start, the terminal's prompts otherwise.
// Only the two entry points leave the module; everything else is hidden.
#pragma GCC visibility push(default)
#include "bq/ClientGui.h"
#pragma GCC visibility pop

#include "gui/chooser/DesktopGui.h"
#include "gui/terminal/TerminalGui.h"

extern "C" ClientGui* CreateClientGUI() {
  try {
    if (std::unique_ptr<ClientGui> desktop = CreateDesktopGuiIfWanted()) return desktop.release();
    return new TerminalGui();
  } catch (...) {
    return nullptr;
  }
}

extern "C" void DestroyClientGUI(ClientGui* gui) { delete gui; }
