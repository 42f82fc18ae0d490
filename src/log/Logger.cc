/*
 * Formats a line once and hands the same text to the console gate and the log file under one
 * mutex. The free functions reach the current logger through an atomic pointer and do nothing when
 * it is null. An atomic flag lets callers skip a line without locking; Write checks the file again
 * once it has the lock, since Close may have run in between.
 */
#include "log/Logger.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>

std::atomic<Logger*> logger{nullptr};

const char* LogLevelTag(LogLevel level) {
  switch (level) {
    case LogLevel::ERROR:
      return " ERROR: ";
    case LogLevel::INFO:
      return " INFO: ";
    case LogLevel::DEBUG:
      return " DEBUG: ";
    case LogLevel::STATUS:
      return " STATUS: ";
  }
  return " INFO: ";
}

char* GetTimestamp(char* buffer, int length) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  time_t seconds = now.tv_sec;
  // localtime_r fills the caller's own struct, where localtime would share one between threads.
  localtime_r(&seconds, &local);
  char work[32] = {};
  snprintf(work, sizeof work, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
           static_cast<int>(now.tv_usec / 1000));
  if (length > 0) {
    size_t n = std::min(static_cast<size_t>(length), strlen(work) + 1);
    memcpy(buffer, work, n);
  }
  return buffer;
}

Logger::Logger(bool debug, const std::string& path) : debugMode(debug) {
  logFile.open(path, std::ios::out | std::ios::trunc);
  // Stays false when the file could not be opened, which makes Writes refuse every level.
  open.store(logFile.is_open());
}

bool Logger::Writes(LogLevel level) const {
  if (!open.load(std::memory_order_acquire)) return false;
  return level != LogLevel::DEBUG || DebugMode();
}

bool Logger::Write(LogLevel level, const std::string& text) {
  if (!Writes(level)) return false;
  char stamp[32] = {};
  timestampFormatter(stamp, sizeof stamp);
  // A text that brings its own line end (message traces, the date line) gets no second one.
  const bool ownNewline = !text.empty() && text.back() == '\n';
  std::string line = std::string(stamp) + LogLevelTag(level) + text;
  if (!ownNewline) line += '\n';
  std::lock_guard<std::mutex> lock(logMutex);
  if (!logFile.is_open()) return false;  // closed by another thread meanwhile
  // The gate's lock is taken under logMutex, so both outputs keep the same order.
  console->Write(line, /*flush=*/!ownNewline);
  logFile << line;
  // A text with its own newline stays in the stream's buffer until a later flush, so a run of such
  // lines costs fewer writes.
  if (!ownNewline) logFile.flush();
  return true;
}

void Logger::Flush() {
  std::lock_guard<std::mutex> lock(logMutex);
  logFile.flush();
}

void Logger::Close() {
  std::lock_guard<std::mutex> lock(logMutex);
  open.store(false, std::memory_order_release);
  if (logFile.is_open()) {
    logFile.flush();
    logFile.close();
  }
}

bool LogWrites(LogLevel level) {
  // Loaded once, so the null check and the call use the same pointer even if another thread
  // changes logger. The object itself must outlive the call.
  Logger* current = logger.load(std::memory_order_acquire);
  return current != nullptr && current->Writes(level);
}

bool LogLine(LogLevel level, const std::string& text) {
  Logger* current = logger.load(std::memory_order_acquire);
  return current != nullptr && current->Write(level, text);
}
