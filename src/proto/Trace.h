// Debug traces of the messages that pass, and the server copies of Main's log lines.
#ifndef BQCLI_PROTO_TRACE_H_
#define BQCLI_PROTO_TRACE_H_

#include <string>

#include "log/Logger.h"
#include "proto/OutgoingQueue.h"
#include "proto/WireMessage.h"

// The longest trace text; a longer one is cut here and loses its final newline.
constexpr size_t TRACE_MAX_CHARS = 1000;

// The trace text of message, ending in a newline; credentials are shown as asterisks.
// Display and log messages have none (empty text).
std::string TraceText(const WireMessage& message);

// Logs the trace of message at DEBUG and, when that line was written, queues its server copy.
void TraceMessage(OutgoingQueue& queue, const WireMessage& message);

// Logs text at level and, when the line was written, queues a copy of it as a Log message.
// This is how the operations of Main log.
void LogWithServerCopy(OutgoingQueue& queue, LogLevel level, const std::string& text);

// BQ_LOG_COPY(queue, LogLevel::INFO, "Sent " << n << " bytes."): as BQ_LOG, plus the copy.
#define BQ_LOG_COPY(queue, level, expr)                     \
  do {                                                      \
    if (LogWrites(level)) {                                 \
      std::ostringstream bqLogStream_;                      \
      bqLogStream_ << expr;                                 \
      LogWithServerCopy((queue), (level), bqLogStream_.str()); \
    }                                                       \
  } while (0)

#endif  // BQCLI_PROTO_TRACE_H_
