// The install log in the home folder as the installer leaves it: the installation folder it
// names is a path ending in "/" without control characters, or ".".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "BuildConfig.h"
#include "FuzzSupport.h"
#include "app/LaunchOptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScratchFolder* home = [] {
    InstallQuietLogger();
    auto* folder = new ScratchFolder;
    setenv("HOME", folder->path().c_str(), 1);
    return folder;
  }();
  // The log of this build's launch host.
  home->Write(".Brisolt.install.log", data, size);
  const std::string found = FindInstallDirectory(BQ_LAUNCH_HOST);
  if (found == ".") return 0;
  if (found.empty() || found.back() != '/') FuzzFailure("\"" + found + "\" does not end in /");
  for (const char c : found) {
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) >= 0x80) {
      FuzzFailure("the installation folder holds a control or high byte");
    }
  }
  return 0;
}
