/*
 * Runs ChooseGui over a table of inputs and expected choices, and prints the three inputs of a row
 * that fails.
 */
#include "gui/chooser/GuiChoice.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* forced;
  const char* display;
  const char* wayland;
  GuiChoice expected;
};

TEST(GuiChoiceTest, ForcedChoiceWinsOverTheDisplay) {
  // An unknown value ("qt") or another case ("GTK") is ignored, so the display alone decides: none
  // gives the terminal, ":0" the desktop attempt.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, GuiChoice::kTerminal},
      {nullptr, "", "", GuiChoice::kTerminal},
      {nullptr, ":0", nullptr, GuiChoice::kDesktopIfItWorks},
      {nullptr, nullptr, "wayland-0", GuiChoice::kDesktopIfItWorks},
      {"", ":0", nullptr, GuiChoice::kDesktopIfItWorks},
      {"terminal", ":0", "wayland-0", GuiChoice::kTerminal},
      {"gtk", nullptr, nullptr, GuiChoice::kDesktop},
      {"gtk", ":1", nullptr, GuiChoice::kDesktop},
      {"qt", nullptr, nullptr, GuiChoice::kTerminal},
      {"GTK", ":0", nullptr, GuiChoice::kDesktopIfItWorks},
  };
  for (const Case& c : cases) {
    // Streaming a null const char* is undefined, so the message prints "(null)" in its place.
    EXPECT_EQ(ChooseGui(c.forced, c.display, c.wayland), c.expected)
        << (c.forced ? c.forced : "(null)") << " " << (c.display ? c.display : "(null)") << " "
        << (c.wayland ? c.wayland : "(null)");
  }
}

}  // namespace
