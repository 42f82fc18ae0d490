// Plain console lines (no time stamp, no tag, not in session.log) of the media relays.
#ifndef BQCLI_MEDIA_CONSOLE_H_
#define BQCLI_MEDIA_CONSOLE_H_

#include <string>

#include "log/ConsoleGate.h"

// Writes text (which brings its own line end) to standard output as one piece; like the log's
// console copy it waits while a dialog is up at the same terminal.
inline void WriteConsoleLine(const std::string& text) { ConsoleCopyGate().Write(text, true); }

#endif  // BQCLI_MEDIA_CONSOLE_H_
