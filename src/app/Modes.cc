#include "app/Modes.h"

#include <cstdio>

#include "BuildConfig.h"

bool RunPrintMode(const LaunchOptions& options, std::ostream& out) {
  if (!options.valid || options.showHelp) {
    out << "\n" << options.usageText << "\n";
    return true;
  }
  if (options.collectFactors) return false;
  if (options.showVersion) {
    out << CLIENT_VERSION_STRING << "\n";
    return true;
  }
  if (options.writeVersionFile) {
    if (FILE* file = fopen("VERSION", "w")) {
      fprintf(file, "%s\n", CLIENT_VERSION_STRING);
      fclose(file);
    }
    return true;
  }
  return false;
}
