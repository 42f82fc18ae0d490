// The answers of the scripted GUI module: a script of "key: value" lines, one queue per key.
#ifndef BQCLI_GUI_SCRIPTED_SCRIPT_H_
#define BQCLI_GUI_SCRIPTED_SCRIPT_H_

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Each line is "key: value"; blank lines and lines starting with "#" are skipped. A value that
// starts with a double quote is read as a quoted text (escapes \\ \" \n \r \t \xNN); otherwise
// it runs to the end of the line, without the blanks around it. The values of one key form a
// queue that the dialogs take from in order. Safe on every thread.
class Script {
 public:
  struct Error {
    int line;  // 1-based; 0 for the file as a whole
    std::string text;
  };

  Script() = default;
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  // Reads the lines of text into the queues. Lines with an unknown key or a bad value are
  // skipped and reported in *errors.
  void Parse(std::string_view text, std::vector<Error>* errors);

  // Takes the next value of key; empty when none is left.
  std::optional<std::string> Take(const std::string& key);
  // The last value of key, without taking it (for settings such as progress_timeout_ms).
  std::optional<std::string> Setting(const std::string& key) const;

 private:
  mutable std::mutex mutex_;  // guards queues_; dialogs take values from several threads
  std::map<std::string, std::deque<std::string>> queues_;
};

#endif  // BQCLI_GUI_SCRIPTED_SCRIPT_H_
