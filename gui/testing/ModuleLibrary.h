// Test support: a GUI module loaded with dlopen, as bqcli loads it.
#ifndef BQCLI_GUI_TESTING_MODULE_LIBRARY_H_
#define BQCLI_GUI_TESTING_MODULE_LIBRARY_H_

#include <dlfcn.h>

#include <functional>
#include <memory>
#include <string>

#include "bq/ClientGui.h"

// Loads the module at path and finds its two entry points; unloads it on destruction (every
// object it made must have been destroyed by then).
class ModuleLibrary {
 public:
  using GuiPointer = std::unique_ptr<ClientGui, std::function<void(ClientGui*)>>;

  explicit ModuleLibrary(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      error_ = dlerror();
      return;
    }
    create_ = reinterpret_cast<CreateClientGUIFunction>(dlsym(handle_, "CreateClientGUI"));
    destroy_ = reinterpret_cast<DestroyClientGUIFunction>(dlsym(handle_, "DestroyClientGUI"));
    if (create_ == nullptr || destroy_ == nullptr) error_ = "entry points missing";
  }
  ~ModuleLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  ModuleLibrary(const ModuleLibrary&) = delete;
  ModuleLibrary& operator=(const ModuleLibrary&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // A new object of the module, released through the module's DestroyClientGUI.
  GuiPointer Create() const {
    const DestroyClientGUIFunction destroy = destroy_;
    return GuiPointer(create_(), [destroy](ClientGui* gui) { destroy(gui); });
  }

 private:
  void* handle_ = nullptr;
  CreateClientGUIFunction create_ = nullptr;
  DestroyClientGUIFunction destroy_ = nullptr;
  std::string error_;
};

#endif  // BQCLI_GUI_TESTING_MODULE_LIBRARY_H_
