// Loads the GUI module (screens.so) and creates its GUI object.
#ifndef BQCLI_APP_GUI_MODULE_H_
#define BQCLI_APP_GUI_MODULE_H_

#include <string>

#include "bq/ClientGui.h"

class OutgoingQueue;

// The module stays loaded for the life of the process once it has been found good: a module
// may keep threads of its own, and a later run of the restart loop loads it again anyway.
class GuiModule {
 public:
  enum class Status { NOT_FOUND, NOT_GOOD, GOOD };

  GuiModule() = default;
  ~GuiModule();
  GuiModule(const GuiModule&) = delete;
  GuiModule& operator=(const GuiModule&) = delete;

  // Loads name by the dynamic loader's rules and logs what it found, as the run reports it.
  // loadError receives the loader's text when the module is not found.
  Status Load(const char* name, OutgoingQueue& queue, std::string* loadError);
  // A new GUI object (GOOD only); released by the destructor through the module.
  ClientGui* Create();

 private:
  void* handle_ = nullptr;
  CreateClientGUIFunction create_ = nullptr;
  DestroyClientGUIFunction destroy_ = nullptr;
  ClientGui* gui_ = nullptr;
};

#endif  // BQCLI_APP_GUI_MODULE_H_
