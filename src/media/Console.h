// Plain console lines (no time stamp, no tag, not in session.log) of the media relays.
#ifndef BQCLI_MEDIA_CONSOLE_H_
#define BQCLI_MEDIA_CONSOLE_H_

#include <cstdio>
#include <string>

// Writes text (which brings its own line end) to standard output as one piece.
inline void WriteConsoleLine(const std::string& text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

#endif  // BQCLI_MEDIA_CONSOLE_H_
