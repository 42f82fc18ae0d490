// The update feed as the web server sends it, read as the feed and for its release-notes link;
// and the same bytes read as a version text, which must format back into the same version.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "update/UpdateFeed.h"
#include "update/UpdateVersion.h"

namespace {

void CheckVersionText(const std::string& text) {
  UpdateVersion version;
  if (!ParseVersionString(text.c_str(), version)) return;
  for (const int32_t part : version.parts) {
    if (part < 0) FuzzFailure("a version part read as negative from \"" + text + "\"");
  }
  UpdateVersion again;
  if (!ParseVersionString(FormatVersion(version).c_str(), again) || !(again == version)) {
    FuzzFailure("the version of \"" + text + "\" does not read back from its formatting");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScratchFolder* folder = (InstallQuietLogger(), new ScratchFolder);
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckVersionText(text);

  folder->Write("feed.xml", data, size);
  UpdateInfo info;
  const bool valid = ParseUpdateFeed(info, folder->Path("feed.xml"));
  if (valid != info.valid) FuzzFailure("the feed's result and info.valid differ");
  if (valid && !info.versionText.empty()) {
    UpdateVersion version;
    if (!ParseVersionString(info.versionText.c_str(), version) || !(version == info.version)) {
      FuzzFailure("a valid feed holds a version that does not parse as it was stored");
    }
  }
  ReadReleaseNotesLink(folder->Path("feed.xml"));
  return 0;
}
