// Test support: a fresh installation folder made the current directory while it lives, as the
// client works in its installation directory.
#ifndef BQCLI_SESSION_TESTING_INSTALL_FOLDER_H_
#define BQCLI_SESSION_TESTING_INSTALL_FOLDER_H_

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "net/testing/TempDir.h"

class InstallFolder {
 public:
  InstallFolder() : previous_(std::filesystem::current_path()) {
    std::filesystem::create_directories(dir_.Path("plugins"));
    std::filesystem::current_path(dir_.path());
  }
  ~InstallFolder() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  InstallFolder(const InstallFolder&) = delete;
  InstallFolder& operator=(const InstallFolder&) = delete;

  const TempDir& dir() const { return dir_; }
  // The contents of name, or "<missing>".
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_.Path(name), std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every name under the folder that holds "_tmp".
  std::string TempFilesLeft() const {
    std::string found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.find("_tmp") != std::string::npos) found += entry.path().string() + " ";
    }
    return found;
  }

 private:
  TempDir dir_;
  std::filesystem::path previous_;
};

#endif  // BQCLI_SESSION_TESTING_INSTALL_FOLDER_H_
