/*
 * Turns protocol messages and server events into text lines, written to one output stream and,
 * once recording has started, to a file as JSON too. Message formats its text before taking the
 * mutex and then makes both writes under it, so the two outputs keep the same order. With capture
 * on, written lines are also kept in memory, where WaitForLine can find them from another thread.
 */
#include "server/ServerLog.h"

#include <chrono>
#include <sstream>

#include <Poco/JSON/Object.h>

#include "proto/Trace.h"

std::string DescribeMessage(const WireMessage& message) {
  // The type is derived on a copy, so the caller's message stays as it was.
  WireMessage typed(message);
  DeriveMessageType(typed);
  std::string name = MessageTypeName(typed);
  if (name.empty()) name = "type " + std::to_string(typed.message_type());
  std::ostringstream text;
  text << name;
  // The client's trace printer masks the credentials; bulk payloads are shown by size only.
  if (typed.has_display()) {
    text << " stream " << typed.display().stream_id() << ", "
         << typed.display().display_data().size() << " bytes";
  } else if (typed.has_audio()) {
    text << " " << typed.audio().audio_data().size() << " bytes";
  } else if (typed.has_log()) {
    text << " " << bqprotomsg::Log::Level_Name(typed.log().level()) << ": "
         << typed.log().message();
  } else if (typed.has_file_chunk()) {
    text << " transfer " << typed.file_chunk().transfer_id() << ", sequence "
         << typed.file_chunk().sequence() << ", " << typed.file_chunk().data().size() << " bytes";
  } else if (typed.has_auth_accepted_client_check() &&
             typed.auth_accepted_client_check().has_client_upgrade()) {
    text << " upgrade of "
         << typed.auth_accepted_client_check().client_upgrade().client_code().size() << " bytes";
  } else {
    std::string trace = TraceText(typed);
    // Keeps only what follows the first "payload: ", which is 9 characters long; a trace without
    // it is used whole.
    const size_t start = trace.find("payload: ");
    if (start != std::string::npos) trace = trace.substr(start + 9);
    while (!trace.empty() && (trace.back() == '\n' || trace.back() == ' ')) trace.pop_back();
    text << " " << trace;
  }
  std::string line = text.str();
  // Log texts and traces may hold line breaks. Each becomes a space, so one message stays one
  // line.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

bool ServerLog::StartRecording(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  record_.open(path, std::ios::app);
  if (!record_) {
    *error = "cannot open the recording file " + path;
    return false;
  }
  return true;
}

// The caller must hold mutex_, which also covers captured_; std::endl flushes, so the line is out
// at once.
void ServerLog::WriteLocked(const std::string& line) {
  out_ << line << std::endl;
  if (capture_) {
    captured_.push_back(line);
    lineAdded_.notify_all();
  }
}

void ServerLog::Line(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteLocked("bqserver: " + text);
}

// The search runs before the first wait and covers everything captured so far, so a line written
// before the call also counts. wait_for releases the mutex while it sleeps; otherwise no writer
// could add the line.
bool ServerLog::WaitForLine(const std::string& part, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return lineAdded_.wait_for(lock, timeout, [&] {
    for (const std::string& line : captured_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  });
}

void ServerLog::Message(const std::string& who, bool incoming, const WireMessage& message) {
  const bool media = message.has_display() || message.has_audio();
  // Saves the formatting when neither output would take the message. While recording, media still
  // goes to the file even with logMedia_ off.
  if (media && !logMedia_ && !record_.is_open()) return;
  const std::string text = DescribeMessage(message);
  std::string json;
  if (record_.is_open()) {
    Poco::JSON::Object entry;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    entry.set("ms", std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    entry.set("connection", who);
    entry.set("direction", incoming ? "in" : "out");
    entry.set("message", text);
    std::ostringstream line;
    entry.stringify(line);
    json = line.str();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!media || logMedia_) {
    WriteLocked("bqserver: [" + who + "] " + (incoming ? "<- " : "-> ") + text);
  }
  if (!json.empty()) record_ << json << std::endl;
}
