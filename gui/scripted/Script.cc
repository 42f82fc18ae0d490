/*
 * Turns script text into one queue of strings per key and hands the strings out. Parse checks a
 * line against Keys and ValueFits before it queues the value, so code that reads a queue can rely
 * on the value's form. Take removes from the front, Setting reads the back without removing, and
 * both work on the same map under mutex_.
 */
#include "gui/scripted/Script.h"

#include "gui/scripted/ScriptText.h"

namespace {

enum class ValueKind { TEXT, RESULT, OOB_TYPE, FLAG, PROGRESS, NUMBER, EVENT };

const std::map<std::string, ValueKind>& Keys() {
  static const std::map<std::string, ValueKind> keys = {
      {"user", ValueKind::TEXT},         {"invite_code", ValueKind::TEXT},
      {"remember", ValueKind::FLAG},     {"login_result", ValueKind::RESULT},
      {"progress", ValueKind::PROGRESS}, {"progress_timeout_ms", ValueKind::NUMBER},
      {"oob_result", ValueKind::RESULT}, {"oob_type", ValueKind::OOB_TYPE},
      {"device", ValueKind::TEXT},       {"code_result", ValueKind::RESULT},
      {"code", ValueKind::TEXT},         {"error_result", ValueKind::RESULT},
      {"save_path", ValueKind::TEXT},    {"open_path", ValueKind::TEXT},
      {"proxy_user", ValueKind::TEXT},   {"proxy_password", ValueKind::TEXT},
      {"event", ValueKind::EVENT},
  };
  return keys;
}

// The limit of nine digits keeps the largest value, 999999999, within a 32-bit int, so std::stoi
// and std::stol can't overflow on it. A sign fails the digit check.
bool IsNumber(std::string_view text) {
  return !text.empty() && text.size() < 10 &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool ValueFits(ValueKind kind, const std::string& value) {
  switch (kind) {
    case ValueKind::TEXT:
      return true;
    case ValueKind::RESULT:
      return ParseResultWord(value).has_value();
    case ValueKind::OOB_TYPE:
      return value == "none" || value == "voice" || value == "sms" || value == "app" ||
             value == "0" || value == "1" || value == "2" || value == "3";
    case ValueKind::FLAG:
      return value == "0" || value == "1" || value == "yes" || value == "no";
    case ValueKind::PROGRESS:
      return value == "hide" || ParseResultWord(value).has_value();
    case ValueKind::NUMBER:
      return IsNumber(value);
    case ValueKind::EVENT:
      return value == "updates" || IsNumber(value);
  }
  return false;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Only the right end drops '\r', which is what a CRLF line leaves after the split at '\n'.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

void Script::Parse(std::string_view text, std::vector<Error>* errors) {
  int number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    const std::string_view line = TrimBlanks(text.substr(0, end));
    // Without a final newline end is npos; the whole remainder is then consumed, which ends the
    // loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;

    // The first colon splits the line, so "proxy_password: p:w" gives the value p:w.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      errors->push_back({number, "no \"key: value\": " + Quote(line)});
      continue;
    }
    const std::string key(TrimBlanks(line.substr(0, colon)));
    const auto known = Keys().find(key);
    if (known == Keys().end()) {
      errors->push_back({number, "unknown key " + Quote(key)});
      continue;
    }
    std::string_view raw = TrimBlanks(line.substr(colon + 1));
    std::string value;
    if (!raw.empty() && raw.front() == '"') {
      std::string_view rest;
      const std::optional<std::string> unquoted = Unquote(raw, &rest);
      // Only blanks may follow the closing quote: "12" x is refused, not cut to 12.
      if (!unquoted || !TrimBlanks(rest).empty()) {
        errors->push_back({number, "broken quoted value for " + key});
        continue;
      }
      value = *unquoted;
    } else {
      value = std::string(raw);
    }
    if (!ValueFits(known->second, value)) {
      errors->push_back({number, "bad value for " + key + ": " + Quote(value)});
      continue;
    }
    // Parse appends and never clears, so a second call puts its values behind those still queued.
    std::lock_guard<std::mutex> lock(mutex_);
    queues_[key].push_back(std::move(value));
  }
}

std::optional<std::string> Script::Take(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto queue = queues_.find(key);
  // A queue emptied by Take stays in the map, so a key that is found may still have no value.
  if (queue == queues_.end() || queue->second.empty()) return std::nullopt;
  std::string value = std::move(queue->second.front());
  queue->second.pop_front();
  return value;
}

std::optional<std::string> Script::Setting(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto queue = queues_.find(key);
  if (queue == queues_.end() || queue->second.empty()) return std::nullopt;
  return queue->second.back();
}
