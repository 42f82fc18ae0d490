/*
 * Appends lines to a descriptor opened in the constructor and closed in the destructor; without a
 * descriptor, Write does nothing.
 */
#include "gui/scripted/RecordFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

RecordFile::RecordFile(const std::string& path) {
  if (path.empty()) return;
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) error_ = "cannot open record file " + path + ": " + std::strerror(errno);
}

RecordFile::~RecordFile() {
  if (fd_ >= 0) close(fd_);
}

void RecordFile::Write(const std::string& line) {
  if (fd_ < 0) return;
  const std::string whole = line + "\n";
  std::lock_guard<std::mutex> lock(writeMutex_);
  size_t done = 0;
  while (done < whole.size()) {
    const ssize_t written = write(fd_, whole.data() + done, whole.size() - done);
    if (written < 0 && errno == EINTR) continue;
    // A write that fails for another reason than EINTR drops the rest of the line, and the caller
    // isn't told.
    if (written <= 0) return;
    done += static_cast<size_t>(written);
  }
}
