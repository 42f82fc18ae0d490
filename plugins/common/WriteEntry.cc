/*
 * Makes the entry checks in a fixed order; result_ stays -1 except for a zero length.
 */
#include "common/WriteEntry.h"

#include <cerrno>

namespace bqplugin {

WriteEntry::WriteEntry(UseGate& gate, const char* data, int32_t length,
                       const std::atomic<int>& phase, int runningPhase) {
  if (data == nullptr || length < 0) {
    errno = EINVAL;
    return;
  }
  if (length == 0) {
    result_ = 0;
    return;
  }
  // Entering before the phase check makes a closed gate give ESHUTDOWN whatever the phase.
  use_.emplace(gate);
  if (!use_->Entered()) {
    errno = ESHUTDOWN;
    return;
  }
  if (phase.load() != runningPhase) {
    errno = ENOTCONN;
    return;
  }
  proceed_ = true;
}

}  // namespace bqplugin
