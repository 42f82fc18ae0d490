#include "media/SharedLibrary.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A plug-in file the loader has been given, by its identity. The loader knows a library by the
// name it was opened under and hands out the old mapping for that name even after the file was
// replaced; so each file is opened under /proc/self/fd/N of a descriptor kept open for the
// process. Kept open, N never names another file, and the file's identity stays taken.
struct OpenedFile {
  dev_t device;
  ino_t inode;
  int fd;
};

std::mutex& OpenedMutex() {
  static std::mutex* mutex = new std::mutex;  // guards OpenedFiles(); never freed
  return *mutex;
}

std::vector<OpenedFile>& OpenedFiles() {
  static auto* files = new std::vector<OpenedFile>;  // lives as long as the process
  return *files;
}

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// text with every from replaced by to.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

void* OpenSharedLibrary(const std::string& path, int* error, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    *text = path + ": cannot open shared object file: " + strerror(*error);
    return nullptr;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    *error = errno;
    *text = path + ": " + strerror(*error);
    close(fd);
    return nullptr;
  }
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(OpenedMutex());
    for (const OpenedFile& file : OpenedFiles()) {
      if (file.device == info.st_dev && file.inode == info.st_ino) {
        close(fd);
        fd = file.fd;  // the same file: the same name, so the same mapping
        known = true;
        break;
      }
    }
  }
  // Without /proc the name is the path, and a replaced file may go unnoticed.
  const std::string name =
      access(DescriptorPath(fd).c_str(), F_OK) == 0 ? DescriptorPath(fd) : path;
  errno = 0;
  void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    *error = errno;
    // Fetched once: a second dlerror() would return null.
    const char* explanation = dlerror();
    *text = explanation != nullptr ? ReplaceAll(explanation, name, path) : "unknown loader error";
    if (!known) close(fd);
    return nullptr;
  }
  if (!known) {
    std::lock_guard<std::mutex> lock(OpenedMutex());
    OpenedFiles().push_back({info.st_dev, info.st_ino, fd});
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
