// lscpu's output as the machine prints it, read into the processor facts and written into
// both factor reports.
#include <cstddef>
#include <cstdint>
#include <string>

#include "factors/FactorReport.h"
#include "factors/LscpuParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  MachineFactorRecord record;
  ApplyLscpuOutput(output, record);
  // The facts reach the servers through the reports; their formatting must take any value.
  FormatImmutableFactors(record);
  FormatMutableFactors(record);
  return 0;
}
