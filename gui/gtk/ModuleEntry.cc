// The entry points of screens_gtk.so, the desktop windows that screens.so loads when a
// display is reachable. Only the two entry points leave the module.
#pragma GCC visibility push(default)
#include "bq/ClientGui.h"
#pragma GCC visibility pop

#include "gui/gtk/GtkGui.h"

extern "C" ClientGui* CreateClientGUI() {
  try {
    return GtkGui::Create().release();
  } catch (...) {
    return nullptr;
  }
}

extern "C" void DestroyClientGUI(ClientGui* gui) { delete gui; }
