// Test support: while it lives, standard error goes to a temporary file, so tests can check the
// plug-ins' log lines. What was captured is passed on to the real standard error at the end,
// so sanitizer reports and failures stay visible.
#ifndef BQCLI_PLUGINS_TESTING_STDERR_CAPTURE_H_
#define BQCLI_PLUGINS_TESTING_STDERR_CAPTURE_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/bqstderrXXXXXX";
    const int fd = mkstemp(path);
    path_ = path;
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() {
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    const std::string text = Text();
    ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
    unlink(path_.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  bool Contains(const std::string& fragment) const {
    return Text().find(fragment) != std::string::npos;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

#endif  // BQCLI_PLUGINS_TESTING_STDERR_CAPTURE_H_
