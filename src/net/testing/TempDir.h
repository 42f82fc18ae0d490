// Test support: a fresh directory under /tmp, removed with everything in it on destruction.
#ifndef BQCLI_NET_TESTING_TEMP_DIR_H_
#define BQCLI_NET_TESTING_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place; path_ is therefore
    // copied only after the call.
    char pattern[] = "/tmp/bqtestXXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

  void Write(const std::string& name, const std::string& content) const {
    // Replaces an existing file of that name. The stream closes on return, so a process started
    // afterwards reads the full content.
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out << content;
  }
  void CopyIn(const std::string& from, const std::string& name) const {
    std::filesystem::copy_file(from, Path(name), std::filesystem::copy_options::overwrite_existing);
  }
  // Removing a name that does not exist is no error.
  void Remove(const std::string& name) const { std::filesystem::remove(Path(name)); }

 private:
  std::string path_;
};

#endif  // BQCLI_NET_TESTING_TEMP_DIR_H_
