#include "gui/chooser/DesktopGui.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "gui/chooser/ForwardingGui.h"
#include "gui/chooser/GuiChoice.h"

namespace {

// The folder of the file this code was loaded from: the desktop library is looked for only
// there, never on a path the environment names.
std::string OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) {
    return "";
  }
  const std::string file = info.dli_fname;
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : file.substr(0, slash);
}

}  // namespace

std::unique_ptr<ClientGui> CreateDesktopGuiIfWanted() {
  const GuiChoice choice =
      ChooseGui(std::getenv("BQ_GUI"), std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
  if (choice == GuiChoice::kTerminal) return nullptr;
  const std::string folder = OwnFolder();
  if (folder.empty()) return nullptr;
  return ForwardingGui::Load((folder + "/screens_gtk.so").c_str());
}
