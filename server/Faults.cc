#include "server/Faults.h"

Faults::Faults(const std::vector<FaultConfig>& all, const std::string& conversation) {
  for (const FaultConfig& fault : all) {
    if (fault.conversation == conversation) faults_.push_back(fault);
  }
}

const FaultConfig* Faults::ForStep(const std::string& step) const {
  for (const FaultConfig& fault : faults_) {
    if (fault.step == step && fault.action != "dropAfter") return &fault;
  }
  return nullptr;
}

bool Faults::DropAfter(int count) const {
  for (const FaultConfig& fault : faults_) {
    if (fault.action == "dropAfter" && fault.after == count) return true;
  }
  return false;
}

std::string MalformedFrame(const std::string& action) {
  if (action == "badLength") return std::string(11, '\xff');
  // Field 1 as a length-delimited value running past the end: no bqmsg parses from it.
  if (action == "badBody") return std::string("\x04\x0a\x7f\x01\x02", 5);
  // 2^31 as a varint: a frame the reader must refuse before allocating anything.
  if (action == "huge") return std::string("\x80\x80\x80\x80\x08", 5);
  // A length of 100 with 10 bytes behind it, and then the end of the connection.
  if (action == "truncated") return std::string("\x64") + std::string(10, '\x08');
  return std::string();
}
