// The stand-in service's own log: one readable line per event and per message, credentials
// masked, and optionally every message as a JSON line in a recording file.
#ifndef BQCLI_SERVER_SERVER_LOG_H_
#define BQCLI_SERVER_SERVER_LOG_H_

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "proto/WireMessage.h"

// Safe on every thread: each line is written whole.
class ServerLog {
 public:
  // out must outlive the log.
  explicit ServerLog(std::ostream& out) : out_(out) {}
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;

  // Opens (appends to) the recording file; false with a reason in *error.
  bool StartRecording(const std::string& path, std::string* error);
  void set_logMedia(bool on) { logMedia_ = on; }
  // Keeps a copy of every line for WaitForLine (tests).
  void set_capture(bool on) { capture_ = on; }
  // Waits up to timeout for a captured line containing part.
  bool WaitForLine(const std::string& part, std::chrono::milliseconds timeout);

  // "bqserver: " + text, one line.
  void Line(const std::string& text);

 private:
  void WriteLocked(const std::string& line);

 public:
  // One message that connection `who` (e.g. "launch 3") received (incoming) or sent.
  void Message(const std::string& who, bool incoming, const WireMessage& message);

 private:
  std::ostream& out_;
  bool logMedia_ = true;
  std::mutex mutex_;  // guards out_ and record_, from every connection's thread
  std::ofstream record_;
  bool capture_ = false;
  std::vector<std::string> captured_;
  std::condition_variable lineAdded_;
};

// The readable text of a message: its type name and fields, credentials shown as asterisks
// (session ids, invite and one-time codes, certificate contents), bulk data as byte counts.
std::string DescribeMessage(const WireMessage& message);

#endif  // BQCLI_SERVER_SERVER_LOG_H_
