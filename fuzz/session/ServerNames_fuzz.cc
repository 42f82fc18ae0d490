// A file name as the server gives it (manifest items, plug-ins, file transfers, certificate
// files): what the name rule lets through is installed, and nothing may land outside the
// folder it was meant for, nor the install leave its temporary file behind.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "run/RunContext.h"
#include "session/InstallFile.h"
#include "session/ServerNames.h"

namespace fs = std::filesystem;

namespace {

// Whether path, taken as written, lies strictly inside folder.
bool LiesInside(const fs::path& folder, const fs::path& path) {
  const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScratchFolder* root = (InstallQuietLogger(), new ScratchFolder);
  // Longer names only fail in the file system, which is not what is tried here.
  if (size > 512) return 0;
  const std::string name(reinterpret_cast<const char*>(data), size);
  const std::string folder = root->Path("install") + "/";
  fs::create_directories(folder);

  const bool allowed = IsNameInsideFolder(name);
  if (allowed && !LiesInside(folder, fs::path(folder + name))) {
    FuzzFailure("the name rule lets \"" + name + "\" leave its folder");
  }
  const std::string target = folder + name;
  for (const char* suffix : {"_tmp", "_prev"}) {
    if (allowed && !LiesInside(folder, fs::path(SiblingPath(target, suffix)))) {
      FuzzFailure("the sibling of \"" + name + "\" leaves its folder");
    }
  }

  RunContext run;
  const bool installed = InstallFile(run, name, "contents", folder, SignatureReport());
  if (installed && !allowed) FuzzFailure("\"" + name + "\" was installed against the name rule");
  CheckOnlyInstallFolder(*root);
  std::error_code unreadable;  // a name too long for the file system has no temporary file
  if (allowed && fs::exists(fs::symlink_status(SiblingPath(target, "_tmp"), unreadable))) {
    FuzzFailure("the install of \"" + name + "\" left its temporary file behind");
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
