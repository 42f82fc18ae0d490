// Test support: installs a Logger writing to a temporary file and reads back its lines.
#ifndef BQCLI_LOG_TESTING_LOG_CAPTURE_H_
#define BQCLI_LOG_TESTING_LOG_CAPTURE_H_

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log/Logger.h"

// While it lives, the process-wide logger writes to a file of its own (and to stdout).
class LogCapture {
 public:
  explicit LogCapture(bool debugMode = false) {
    char path[] = "/tmp/bqlogcapXXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    path_ = path;
    log_ = std::make_unique<Logger>(debugMode, path_);
    logger.store(log_.get());
  }
  ~LogCapture() {
    logger.store(nullptr);
    log_.reset();
    unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  Logger& log() { return *log_; }

  // Everything written so far.
  std::string Text() const {
    log_->Flush();
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  bool Contains(const std::string& fragment) const {
    return Text().find(fragment) != std::string::npos;
  }
  // The lines written with the ERROR tag (the tag follows the time stamp, which has no blank).
  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> errors;
    std::istringstream lines(Text());
    for (std::string line; std::getline(lines, line);) {
      const size_t tag = line.find(' ');
      if (tag != std::string::npos && line.compare(tag, 8, " ERROR: ") == 0) {
        errors.push_back(line);
      }
    }
    return errors;
  }

 private:
  std::string path_;
  std::unique_ptr<Logger> log_;
};

#endif  // BQCLI_LOG_TESTING_LOG_CAPTURE_H_
