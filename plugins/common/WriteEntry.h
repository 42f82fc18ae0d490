// The checks at the top of a plug-in's Write, the same for display and audio data.
#ifndef BQCLI_PLUGINS_COMMON_WRITE_ENTRY_H_
#define BQCLI_PLUGINS_COMMON_WRITE_ENTRY_H_

#include <atomic>
#include <cstdint>
#include <optional>

#include "common/StopSignal.h"

namespace bqplugin {

// Refuses bad arguments (EINVAL), takes nothing for a length of 0, refuses a stopped plug-in
// (ESHUTDOWN) and one whose phase is not running (ENOTCONN). When the write may go on, the
// call stays inside the gate for as long as this object lives.
class WriteEntry {
 public:
  WriteEntry(UseGate& gate, const char* data, int32_t length, const std::atomic<int>& phase,
             int runningPhase);
  WriteEntry(const WriteEntry&) = delete;
  WriteEntry& operator=(const WriteEntry&) = delete;

  // Whether Write goes on; when not, Write returns Result() (errno set when it is -1).
  bool Proceed() const { return proceed_; }
  int32_t Result() const { return result_; }

 private:
  std::optional<GateUse> use_;
  bool proceed_ = false;
  int32_t result_ = -1;
};

}  // namespace bqplugin

#endif  // BQCLI_PLUGINS_COMMON_WRITE_ENTRY_H_
