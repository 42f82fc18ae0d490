/*
 * Opens the GUI module, resolves its create and destroy functions, and keeps the one GUI object
 * made through them until the destructor hands it back.
 */
#include "app/GuiModule.h"

#include <dlfcn.h>

#include "proto/Trace.h"

GuiModule::Status GuiModule::Load(const char* name, OutgoingQueue& queue, std::string* loadError) {
  BQ_LOG_COPY(queue, LogLevel::INFO, "Checking for launcher DLL.");
  // RTLD_NOW binds the module's functions here, so one with an unresolved symbol ends as NOT_FOUND
  // instead of failing at a later call.
  handle_ = dlopen(name, RTLD_NOW);
  if (handle_ == nullptr) {
    const char* text = dlerror();
    *loadError = text ? text : "unknown error";
    return Status::NOT_FOUND;
  }
  BQ_LOG_COPY(queue, LogLevel::INFO, "Launcher DLL found.  Checking if valid.");
  create_ = reinterpret_cast<CreateClientGUIFunction>(dlsym(handle_, "CreateClientGUI"));
  destroy_ = reinterpret_cast<DestroyClientGUIFunction>(dlsym(handle_, "DestroyClientGUI"));
  if (create_ == nullptr || destroy_ == nullptr) {
    BQ_LOG_COPY(queue, LogLevel::ERROR, "Launcher DLL is not good.");
    dlclose(handle_);
    handle_ = nullptr;
    return Status::NOT_GOOD;
  }
  BQ_LOG_COPY(queue, LogLevel::INFO, "Launcher DLL is good.");
  return Status::GOOD;
}

ClientGui* GuiModule::Create() {
  // Null before a Load; a repeated call returns the existing object, so the destructor has just
  // one to release.
  if (create_ == nullptr || gui_ != nullptr) return gui_;
  gui_ = create_();
  return gui_;
}

GuiModule::~GuiModule() {
  // The object goes back to the module that made it; the library itself stays mapped.
  if (gui_ != nullptr) destroy_(gui_);
}
