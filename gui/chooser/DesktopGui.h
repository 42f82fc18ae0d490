// The desktop windows when the environment asks for them, for screens.so's CreateClientGUI.
#ifndef BQCLI_GUI_CHOOSER_DESKTOP_GUI_H_
#define BQCLI_GUI_CHOOSER_DESKTOP_GUI_H_

#include <memory>

#include "bq/ClientGui.h"

// The GUI object of screens_gtk.so (the file beside the module holding this code) when
// BQ_GUI, DISPLAY and WAYLAND_DISPLAY call for it and it starts; null otherwise, and the
// caller shows the terminal's windows.
std::unique_ptr<ClientGui> CreateDesktopGuiIfWanted();

#endif  // BQCLI_GUI_CHOOSER_DESKTOP_GUI_H_
