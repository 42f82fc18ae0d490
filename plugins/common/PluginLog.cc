#include "common/PluginLog.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bqplugin {

void WriteLogLine(const char* prefix, const std::string& text) noexcept {
  try {
    std::string line;
    line.reserve(text.size() + 32);
    line.append(prefix).append(": ").append(text).push_back('\n');
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t written = write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      done += static_cast<size_t>(written);
    }
  } catch (...) {
  }
}

std::string ErrnoText(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not sit in buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace bqplugin
