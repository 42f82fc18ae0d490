#include "media/SharedLibrary.h"

#include <dlfcn.h>

#include <cerrno>
#include <mutex>
#include <vector>

void* OpenSharedLibrary(const std::string& path, int* error, std::string* text) {
  errno = 0;
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    *error = errno;
    // Fetched once: a second dlerror() would return null.
    const char* explanation = dlerror();
    *text = explanation != nullptr ? explanation : "unknown loader error";
  }
  return library;
}

void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }

void CloseSharedLibrary(void* library) { dlclose(library); }

void KeepForProcess(void* library) {
  // Deliberately never freed: what it lists lives as long as the process.
  static std::mutex* keptMutex = new std::mutex;  // guards kept
  static auto* kept = new std::vector<void*>;
  std::lock_guard<std::mutex> lock(*keptMutex);
  kept->push_back(library);
}
