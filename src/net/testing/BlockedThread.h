// Test support: whether a thread of this process is blocked in a given system call, as the
// kernel reports it, so that a test acts only once the thread really waits.
#ifndef BQCLI_NET_TESTING_BLOCKED_THREAD_H_
#define BQCLI_NET_TESTING_BLOCKED_THREAD_H_

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

// The kernel's number of the calling thread.
inline pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether thread tid of this process is now blocked in system call number, and, when fd is not
// negative, with fd as its first argument. /proc/self/task/<tid>/syscall reads "running" or
// "-1 ..." unless the thread sits in a call, and then "<number> <first argument in hex> ...".
inline bool BlockedIn(pid_t tid, long number, int fd = -1) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  std::string argument;
  if (!(in >> call >> argument) || call != number) return false;
  return fd < 0 || std::stoul(argument, nullptr, 16) == static_cast<unsigned long>(fd);
}

// Waits (at most 10 s) until BlockedIn(tid, number, fd) holds; false when it never did.
inline bool WaitUntilBlockedIn(pid_t tid, long number, int fd = -1) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!BlockedIn(tid, number, fd)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

#endif  // BQCLI_NET_TESTING_BLOCKED_THREAD_H_
