// The display lock and the count of display bytes that the relays have not yet written to
// their plug-ins; the channel receive thread holds back while the count is high.
#ifndef BQCLI_MEDIA_DISPLAY_BACKLOG_H_
#define BQCLI_MEDIA_DISPLAY_BACKLOG_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

struct DisplayBacklog {
  // Guards pendingBytes, waiting and, in every display relay, its queue, relay-open mark and
  // drop mark; nothing else is locked while it is held.
  std::mutex mutex;
  int64_t pendingBytes = 0;
  // Threads holding back in a wait on drained now.
  int waiting = 0;
  // Notified after pendingBytes has fallen.
  std::condition_variable drained;

  int64_t Pending() {
    std::lock_guard<std::mutex> lock(mutex);
    return pendingBytes;
  }
};

#endif  // BQCLI_MEDIA_DISPLAY_BACKLOG_H_
