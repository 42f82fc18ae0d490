// The error a run shows next: recorded by any thread, shown by the main thread.
#ifndef BQCLI_RUN_PENDING_ERROR_H_
#define BQCLI_RUN_PENDING_ERROR_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct ErrorReport {
  std::string message;
  std::string detail;
  int32_t code = 0;
  bool clientUpdated = false;
};

class PendingError {
 public:
  // Records an error unless one is pending already (the first error of a run wins) or force
  // is set; the client-updated mark takes the given value in every case.
  void Set(const std::string& message, const std::string& detail, bool force, bool clientUpdated,
           int32_t code);
  // Overwrites message, detail and code and marks the error pending (server errors).
  void Replace(const std::string& message, const std::string& detail, int32_t code);
  // Forgets the error and clears the client-updated mark.
  void Clear();
  // Empties message and detail only while no error is pending, so that nothing recorded
  // meanwhile by another thread is lost. True when it cleared.
  bool ClearUnlessPending();

  bool IsPending() const { return pending_.load(std::memory_order_acquire); }
  ErrorReport Snapshot() const;
  bool ClientUpdated() const;
  void SetClientUpdated(bool on);

 private:
  std::atomic<bool> pending_{false};  // written after the texts it announces
  mutable std::mutex mutex_;          // guards report_
  ErrorReport report_;
};

#endif  // BQCLI_RUN_PENDING_ERROR_H_
