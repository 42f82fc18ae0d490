#include "update/UpdateVersion.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

bool ParseVersionString(const char* text, UpdateVersion& version) {
  if (text == nullptr) return false;
  version.parts = {};
  std::string rest(text);
  std::replace(rest.begin(), rest.end(), '-', '.');
  for (int32_t& number : version.parts) {
    const size_t dot = rest.find('.');
    const std::string piece = rest.substr(0, dot);
    rest = dot == std::string::npos ? std::string() : rest.substr(dot + 1);
    if (piece.empty()) {
      number = 0;
      continue;
    }
    if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    // from_chars refuses what does not fit, so a long piece from the feed cannot wrap around.
    const char* end = piece.data() + piece.size();
    const auto [stop, error] = std::from_chars(piece.data(), end, number);
    if (error != std::errc() || stop != end) return false;
  }
  return true;
}

std::string FormatVersion(const UpdateVersion& version) {
  // Four numbers of at most 11 characters each fit the 127 bytes the notice has always had.
  char text[127];
  snprintf(text, sizeof text, "%d.%d.%d.%d", version.parts[0], version.parts[1], version.parts[2],
           version.parts[3]);
  return text;
}
