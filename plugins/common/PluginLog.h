// Log lines of our plug-ins. The client's Logger is opaque to plug-ins, so they write to
// standard error, each line starting with the plug-in's name ("bqdisplay: ...").
#ifndef BQCLI_PLUGINS_COMMON_PLUGIN_LOG_H_
#define BQCLI_PLUGINS_COMMON_PLUGIN_LOG_H_

#include <sstream>
#include <string>

namespace bqplugin {

// Writes prefix, ": ", text and a newline to standard error in one write, so lines from
// different threads never interleave. Safe on every thread; never throws.
void WriteLogLine(const char* prefix, const std::string& text) noexcept;

// The text of an errno value ("Broken pipe").
std::string ErrnoText(int error);

}  // namespace bqplugin

// PLUGIN_LOG("bqaudio", "cannot open " << path): builds the text and writes the line; an
// exception while building it (out of memory) drops the line instead of leaving the plug-in.
#define PLUGIN_LOG(prefix, expr)                                    \
  do {                                                              \
    try {                                                           \
      std::ostringstream bqPluginLogStream_;                        \
      bqPluginLogStream_ << expr;                                   \
      ::bqplugin::WriteLogLine((prefix), bqPluginLogStream_.str()); \
    } catch (...) {                                                 \
    }                                                               \
  } while (0)

#endif  // BQCLI_PLUGINS_COMMON_PLUGIN_LOG_H_
