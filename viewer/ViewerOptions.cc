/*
 * Reads the command line in one pass as pairs of name and number, stopping at the first fault with
 * a message for the user. Values are stored as they are read, so a repeated option keeps its last
 * number and a refused line may leave the options partly filled.
 */
#include "viewer/ViewerOptions.h"

#include <cctype>
#include <climits>

namespace {

// A decimal number from 0 to INT_MAX, digits only.
bool ParseNumber(const std::string& text, int* value) {
  // INT_MAX has ten digits; the largest ten-digit number, 9999999999, fits in long long, so the
  // sum cannot overflow before the range check.
  if (text.empty() || text.size() > 10) return false;
  long long number = 0;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    number = number * 10 + (c - '0');
  }
  if (number > INT_MAX) return false;
  *value = static_cast<int>(number);
  return true;
}

}  // namespace

const char* ViewerUsage() { return "usage: bqviewer --fd N [--display-index N]"; }

bool ParseViewerOptions(const std::vector<std::string>& args, ViewerOptions* options,
                        std::string* error) {
  bool fdSeen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name != "--fd" && name != "--display-index") {
      *error = "unknown option \"" + name + "\"";
      return false;
    }
    if (i + 1 == args.size()) {
      *error = name + " needs a number";
      return false;
    }
    int value = 0;
    // Steps on to the value: from here args[i] is the number's text, while name still refers to
    // the option.
    if (!ParseNumber(args[++i], &value)) {
      *error = name + " needs a number from 0 up, not \"" + args[i] + "\"";
      return false;
    }
    if (name == "--fd") {
      // 0 to 2 are the standard streams, never the display stream.
      if (value < 3) {
        *error = "--fd must name an inherited socket (3 or more), not " + args[i];
        return false;
      }
      options->fd = value;
      fdSeen = true;
    } else {
      options->displayIndex = value;
    }
  }
  if (!fdSeen) {
    *error = "--fd is missing";
    return false;
  }
  return true;
}
