#include "session/ServerNames.h"

bool IsNameInsideFolder(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  for (const char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;  // NUL and every other control character
  }
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('/', start);
    const std::string part =
        name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty component (a//b, a trailing /) or a "." names no file of its own.
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}
