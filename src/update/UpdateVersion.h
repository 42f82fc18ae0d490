// Release version numbers as the update feed and the client's version text write them.
#ifndef BQCLI_UPDATE_UPDATE_VERSION_H_
#define BQCLI_UPDATE_UPDATE_VERSION_H_

#include <array>
#include <cstdint>
#include <string>

// Major, minor, patch and build, compared in that order.
struct UpdateVersion {
  std::array<int32_t, 4> parts{};

  bool AllZero() const { return parts == std::array<int32_t, 4>{}; }
  bool operator<(const UpdateVersion& other) const { return parts < other.parts; }
  bool operator==(const UpdateVersion& other) const { return parts == other.parts; }
};

// Reads "1.1.3-6-g4af4c9d" as 1.1.3.6: every "-" counts as ".", the first four pieces are the
// numbers (a missing or empty piece is 0) and whatever follows them is ignored. False when text
// is null, or a piece holds anything but the digits 0 to 9 or does not fit a signed 32-bit
// number; version is then all zeros or partly filled and must not be used.
bool ParseVersionString(const char* text, UpdateVersion& version);

// "%d.%d.%d.%d".
std::string FormatVersion(const UpdateVersion& version);

#endif  // BQCLI_UPDATE_UPDATE_VERSION_H_
