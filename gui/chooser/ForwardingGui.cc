/*
 * Loads a GUI library, has it create an object and wraps that object, which goes back to the
 * library's own destroy function when the wrapper dies.
 */
#include "gui/chooser/ForwardingGui.h"

#include <dlfcn.h>

#include <cstdio>

ForwardingGui::ForwardingGui(ClientGui* inner, DestroyClientGUIFunction destroy)
    : inner_(inner), destroy_(destroy) {}

ForwardingGui::~ForwardingGui() { destroy_(inner_); }

std::unique_ptr<ClientGui> ForwardingGui::Load(const char* path) {
  // RTLD_NODELETE: the library is never unloaded, not even when its last handle goes.
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) {
    std::fprintf(stderr, "Desktop windows unavailable: %s\n", dlerror());
    return nullptr;
  }
  const auto create = reinterpret_cast<CreateClientGUIFunction>(dlsym(library, "CreateClientGUI"));
  const auto destroy =
      reinterpret_cast<DestroyClientGUIFunction>(dlsym(library, "DestroyClientGUI"));
  // An object is created only if both entry points exist, since without destroy it could not be
  // released.
  ClientGui* inner = create != nullptr && destroy != nullptr ? create() : nullptr;
  if (inner == nullptr) {
    std::fprintf(stderr, "Desktop windows unavailable: the display could not be opened\n");
    dlclose(library);
    return nullptr;
  }
  try {
    return std::make_unique<ForwardingGui>(inner, destroy);
  } catch (...) {
    // If allocating the wrapper throws, nothing owns inner yet, so it is released here.
    destroy(inner);
    dlclose(library);
    return nullptr;
  }
}
