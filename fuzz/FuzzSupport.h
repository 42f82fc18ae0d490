// Shared by the fuzz targets: a quiet debug logger, so that every log line's formatting of the
// fuzzed values runs, and scratch folders on a memory file system.
#ifndef BQCLI_FUZZ_FUZZ_SUPPORT_H_
#define BQCLI_FUZZ_FUZZ_SUPPORT_H_

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "log/Logger.h"

// Installs, once, a debug-mode logger whose file is /dev/null. Its console copy goes to
// standard output: the runs pass -close_fd_mask=1 to drop it.
inline void InstallQuietLogger() {
  static Logger quiet(/*debugMode=*/true, "/dev/null");
  logger.store(&quiet);
}

// A fresh folder, on /dev/shm when there is one (the installs fsync every file), removed with
// its contents at exit.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm/bqfuzzXXXXXX" : "/tmp/bqfuzzXXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

  // Replaces name's contents with the size bytes at data.
  void Write(const std::string& name, const uint8_t* data, size_t size) const {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) {
      fprintf(stderr, "cannot write %s\n", Path(name).c_str());
      abort();
    }
  }

 private:
  std::string path_;
};

// Ends the run as a finding, with what was wrong.
[[noreturn]] inline void FuzzFailure(const std::string& what) {
  fprintf(stderr, "FUZZ CHECK FAILED: %s\n", what.c_str());
  abort();
}

// A byte stream for the framed reader that serves the input; a read hands over at most
// mostPerRead bytes (0: all that is asked), as a socket hands over what has arrived so far.
class InputStream {
 public:
  InputStream(const uint8_t* data, size_t size, size_t mostPerRead = 0)
      : data_(data), size_(size), mostPerRead_(mostPerRead) {}

  int32_t Read(uint8_t* buffer, int32_t n) {
    if (n <= 0 || position_ >= size_) return 0;
    size_t count = std::min(static_cast<size_t>(n), size_ - position_);
    if (mostPerRead_ > 0) count = std::min(count, mostPerRead_);
    memcpy(buffer, data_ + position_, count);
    position_ += count;
    return static_cast<int32_t>(count);
  }
  bool WriteAll(const uint8_t*, size_t) { return false; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t mostPerRead_;
  size_t position_ = 0;
};

// Fails unless root holds nothing but the folder "install": whatever the server named was
// written inside the installation or not at all.
inline void CheckOnlyInstallFolder(const ScratchFolder& root) {
  for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
    if (entry.path().filename() != "install") {
      FuzzFailure("something was written outside the installation: " + entry.path().string());
    }
  }
}

#endif  // BQCLI_FUZZ_FUZZ_SUPPORT_H_
