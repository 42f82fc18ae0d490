/*
 * A recognised forced value decides before the display variables are looked at; otherwise one
 * non-empty display variable is enough to try the desktop windows.
 */
#include "gui/chooser/GuiChoice.h"

#include <cstring>

namespace {
bool IsSet(const char* value) { return value != nullptr && value[0] != '\0'; }
}  // namespace

GuiChoice ChooseGui(const char* forced, const char* display, const char* wayland) {
  if (forced != nullptr && std::strcmp(forced, "terminal") == 0) return GuiChoice::kTerminal;
  if (forced != nullptr && std::strcmp(forced, "gtk") == 0) return GuiChoice::kDesktop;
  if (IsSet(display) || IsSet(wayland)) return GuiChoice::kDesktopIfItWorks;
  return GuiChoice::kTerminal;
}
