// A file descriptor that is closed when it goes out of scope.
#ifndef BQCLI_SESSION_OPEN_FILE_H_
#define BQCLI_SESSION_OPEN_FILE_H_

#include <unistd.h>

// Closes its descriptor unless Close() already did (with its result looked at).
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int get() const { return fd_; }
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

#endif  // BQCLI_SESSION_OPEN_FILE_H_
