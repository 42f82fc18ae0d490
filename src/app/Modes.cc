#include "app/Modes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "BuildConfig.h"

namespace {

// Writes the version text to the file VERSION in the current directory; false with errno
// telling why when it could not be written whole.
bool WriteVersionFile() {
  FILE* file = fopen("VERSION", "w");
  if (file == nullptr) return false;
  const bool written = fprintf(file, "%s\n", CLIENT_VERSION_STRING) >= 0;
  const int writeError = errno;
  // Closing flushes: a full disk may only show here.
  const bool closed = fclose(file) == 0;
  if (!written) errno = writeError;
  return written && closed;
}

}  // namespace

std::optional<int> RunPrintMode(const LaunchOptions& options, std::ostream& out, std::ostream& err) {
  if (!options.valid || options.showHelp) {
    out << "\n" << options.usageText << "\n";
    return 0;
  }
  if (options.collectFactors) return std::nullopt;
  if (options.showVersion) {
    out << CLIENT_VERSION_STRING << "\n";
    return 0;
  }
  if (options.writeVersionFile) {
    if (WriteVersionFile()) return 0;
    err << "bqcli: Failed to write VERSION: " << strerror(errno) << "\n";
    return 1;
  }
  return std::nullopt;
}
