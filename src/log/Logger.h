// The process-wide session log: time-stamped lines on standard output and in session.log.
#ifndef BQCLI_LOG_LOGGER_H_
#define BQCLI_LOG_LOGGER_H_

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "log/ConsoleGate.h"

enum class LogLevel { ERROR, INFO, DEBUG, STATUS };

// The tag written between the time stamp and the text, blanks included (" INFO: ").
const char* LogLevelTag(LogLevel level);

// Formats "HH:MM:SS.mmm" of the current local time into buffer (at most length bytes, with
// its terminating zero) and returns buffer. Safe on every thread.
char* GetTimestamp(char* buffer, int length);

class Logger {
 public:
  using TimestampFormatter = char* (*)(char* buffer, int length);

  // Opens session.log in the current directory, emptying it. When it cannot be opened, every
  // line of this logger is skipped, console output included.
  explicit Logger(bool debugMode, const std::string& path = "session.log");
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Whether a line of this level would be written now.
  bool Writes(LogLevel level) const;

  // Writes one whole line (time stamp, tag, text, newline) to standard output and the file;
  // a text that already ends in a newline gets none added. Returns whether it was written.
  bool Write(LogLevel level, const std::string& text);

  // Writes out what the file holds so far (lines that bring their own newline are not flushed).
  void Flush();
  // Flushes and closes the file; later lines are skipped.
  void Close();

  void SetDebugMode(bool on) { debugMode.store(on, std::memory_order_relaxed); }
  bool DebugMode() const { return debugMode.load(std::memory_order_relaxed); }

  // Tests pass their own clock in here.
  TimestampFormatter timestampFormatter = GetTimestamp;
  // Where the console copy goes (it may hold lines back while a dialog is up); the file gets
  // every line at once. Tests pass their own gate in here.
  ConsoleGate* console = &ConsoleCopyGate();

 private:
  std::atomic<bool> debugMode;
  std::atomic<bool> open{false};
  std::ofstream logFile;  // guarded by logMutex
  std::mutex logMutex;    // serialises whole lines across both outputs
};

// The current logger, or null. Written by main only; read by every thread.
extern std::atomic<Logger*> logger;

// Writes text at level through the current logger; false when nothing was written.
bool LogLine(LogLevel level, const std::string& text);

// Whether the current logger would write a line of this level.
bool LogWrites(LogLevel level);

// BQ_LOG(LogLevel::INFO, "Read " << n << " bytes."): the text is built only when the line
// will be written.
#define BQ_LOG(level, expr)                   \
  do {                                        \
    if (LogWrites(level)) {                   \
      std::ostringstream bqLogStream_;        \
      bqLogStream_ << expr;                   \
      LogLine((level), bqLogStream_.str());   \
    }                                         \
  } while (0)

#define LOG_ERROR(expr) BQ_LOG(LogLevel::ERROR, expr)
#define LOG_INFO(expr) BQ_LOG(LogLevel::INFO, expr)
#define LOG_DEBUG(expr) BQ_LOG(LogLevel::DEBUG, expr)
#define LOG_STATUS(expr) BQ_LOG(LogLevel::STATUS, expr)

#endif  // BQCLI_LOG_LOGGER_H_
