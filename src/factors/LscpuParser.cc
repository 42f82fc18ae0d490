#include "factors/LscpuParser.h"

#include <algorithm>
#include <cstdlib>

namespace {

// The output as one text with its labels located. Offsets never run past the text.
class LscpuText {
 public:
  explicit LscpuText(const std::string& text) : text_(text) {}

  // Where the label first occurs, or npos.
  size_t Find(const char* label) const { return text_.find(label); }
  bool Has(const char* label) const { return Find(label) != std::string::npos; }

  // Where the value of label begins: the first character after its colon that is not a
  // blank. On a line that holds nothing more this is the line end, so the value is empty.
  // npos when the label is missing or its value lies beyond the captured text.
  size_t ValueStart(const char* label) const {
    const size_t at = Find(label);
    if (at == std::string::npos) return std::string::npos;
    size_t i = at + std::char_traits<char>::length(label);
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
    return i < text_.size() ? i : std::string::npos;
  }

  // Up to count characters of the value of label, never past its line end.
  bool Characters(const char* label, size_t count, std::string* value) const {
    const size_t start = ValueStart(label);
    if (start == std::string::npos) return false;
    *value = text_.substr(start, std::min(count, LineEnd(start) - start));
    return true;
  }

  // The integer that the first two characters of the value of label begin with.
  bool Integer(const char* label, int* value) const {
    std::string digits;
    if (!Characters(label, 2, &digits)) return false;
    *value = atoi(digits.c_str());
    return true;
  }

  // The value of label up to the line end before the first occurrence of next, or to the
  // end of the text when next comes at or before the value. With ownLineOnly the value also
  // ends at its own line end; without it, it spans whatever lines stand between the labels.
  bool UpToLabel(const char* label, const char* next, bool ownLineOnly, std::string* value) const {
    const size_t start = ValueStart(label);
    const size_t nextAt = Find(next);
    if (start == std::string::npos || nextAt == std::string::npos) return false;
    size_t end = nextAt <= start ? text_.size() : nextAt - 1;
    if (ownLineOnly) end = std::min(end, LineEnd(start));
    *value = text_.substr(start, end - start);
    return true;
  }

 private:
  size_t LineEnd(size_t from) const {
    const size_t end = text_.find('\n', from);
    return end == std::string::npos ? text_.size() : end;
  }

  const std::string& text_;
};

constexpr bool OWN_LINE = true;

}  // namespace

void ApplyLscpuOutput(const std::string& output, MachineFactorRecord& record) {
  if (output.empty()) return;
  const LscpuText lscpu(output);
  std::string value;

  if (lscpu.UpToLabel("Architecture:", "CPU op-mode(s):", OWN_LINE, &value)) {
    record.processorBits = value.find("x86_64") != std::string::npos ? 64 : 32;
  }
  int count = 0;
  if (lscpu.Integer("CPU(s):", &count)) record.numProcessors = count;
  if (lscpu.UpToLabel("Vendor ID:", "CPU family:", OWN_LINE, &value)) {
    record.processorManufacturer = value;
  }

  int family = 0, model = 0, stepping = 0;
  lscpu.Integer("CPU family:", &family);
  lscpu.Integer("Model:", &model);
  lscpu.Integer("Stepping:", &stepping);
  if (family != 0) {
    record.processorDescription = "Family " + std::to_string(family) + " Model " +
                                  std::to_string(model) + " Stepping " + std::to_string(stepping);
  }

  if (lscpu.UpToLabel("BogoMIPS:", "Virtualization:", OWN_LINE, &value)) {
    record.processorSpeed = value;
  }
  if (lscpu.UpToLabel("CPU MHz:", "BogoMIPS:", OWN_LINE, &value)) {
    record.busSpeed = value;
  }
  // Without BogoMIPS the processor speed comes from the MHz line instead.
  if (!lscpu.Has("BogoMIPS:") && lscpu.UpToLabel("CPU MHz:", "L1d cache:", OWN_LINE, &value)) {
    record.processorSpeed = value;
  }

  // The cache value deliberately spans the L3 line that stands between the two labels.
  if (lscpu.Has("NUMA node0 CPU(s):")) {
    if (lscpu.UpToLabel("L2 cache:", "NUMA node0 CPU(s):", !OWN_LINE, &value)) {
      record.ProcessorL2cache = value;
    }
  } else if (lscpu.Characters("L2 cache:", 4, &value)) {
    record.ProcessorL2cache = value;
  }
}
