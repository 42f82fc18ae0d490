// The file the scripted GUI module records its calls in, one line per call.
#ifndef BQCLI_GUI_SCRIPTED_RECORD_FILE_H_
#define BQCLI_GUI_SCRIPTED_RECORD_FILE_H_

#include <mutex>
#include <string>

class RecordFile {
 public:
  // Opens path for appending, creating it (mode 0600). An empty path records nothing.
  explicit RecordFile(const std::string& path);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Whether the file is open; false after a failed open (the reason is in error()).
  bool open() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

  // Appends line and a newline with one write, so lines of several threads and processes
  // never mix; nothing is buffered. Safe on every thread.
  void Write(const std::string& line);

 private:
  int fd_ = -1;
  std::string error_;
  std::mutex writeMutex_;  // keeps the lines of this process whole even after a short write
};

#endif  // BQCLI_GUI_SCRIPTED_RECORD_FILE_H_
