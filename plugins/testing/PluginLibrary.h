// Test support: opens a plug-in library as the client does and looks up its entry points.
#ifndef BQCLI_PLUGINS_TESTING_PLUGIN_LIBRARY_H_
#define BQCLI_PLUGINS_TESTING_PLUGIN_LIBRARY_H_

#include <dlfcn.h>

#include <string>

class PluginLibrary {
 public:
  explicit PluginLibrary(const std::string& path)
      : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) error_ = dlerror();
  }
  ~PluginLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  bool Loaded() const { return handle_ != nullptr; }
  // The loader's explanation when it could not be opened.
  const std::string& Error() const { return error_; }

  // The entry point called name as a Fn, or null.
  template <typename Fn>
  Fn Symbol(const char* name) const {
    return handle_ == nullptr ? nullptr : reinterpret_cast<Fn>(dlsym(handle_, name));
  }

 private:
  void* handle_;
  std::string error_;
};

#endif  // BQCLI_PLUGINS_TESTING_PLUGIN_LIBRARY_H_
