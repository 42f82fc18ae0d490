// Which windows screens.so shows: the desktop's or the terminal's.
#ifndef BQCLI_GUI_CHOOSER_GUI_CHOICE_H_
#define BQCLI_GUI_CHOOSER_GUI_CHOICE_H_

enum class GuiChoice {
  kTerminal,         // the terminal module
  kDesktop,          // the desktop windows, asked for by BQ_GUI (the terminal if they fail)
  kDesktopIfItWorks  // a display is reachable: try the desktop windows, else the terminal
};

// forced is BQ_GUI ("gtk" or "terminal"; anything else counts as unset), display and wayland
// are DISPLAY and WAYLAND_DISPLAY; each may be null.
GuiChoice ChooseGui(const char* forced, const char* display, const char* wayland);

#endif  // BQCLI_GUI_CHOOSER_GUI_CHOICE_H_
