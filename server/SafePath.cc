/*
 * Works on path strings alone, without touching the disk; a refused name comes back as an empty
 * string, which callers test for.
 */
#include "server/SafePath.h"

#include <sstream>

std::string PathInside(const std::string& folder, const std::string& name) {
  if (folder.empty() || name.empty() || name.front() == '/' ||
      name.find('\0') != std::string::npos) {
    return std::string();
  }
  std::istringstream parts(name);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty() || part == "." || part == "..") return std::string();
  }
  // getline gives no empty last part after a closing slash, so "a/" passes the loop.
  if (name.back() == '/') return std::string();
  return folder + "/" + name;
}

std::string BaseName(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (name == "." || name == ".." || name.find('\0') != std::string::npos) return std::string();
  return name;
}
