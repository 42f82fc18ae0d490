// Reads the processor facts out of the text that lscpu prints.
#ifndef BQCLI_FACTORS_LSCPU_PARSER_H_
#define BQCLI_FACTORS_LSCPU_PARSER_H_

#include <string>

#include "factors/MachineFactorRecord.h"

// Sets processorBits, numProcessors, processorManufacturer, processorDescription,
// processorSpeed, busSpeed and ProcessorL2cache of record from output, each only when the
// labels its rule needs are present. Every label counts at its first occurrence; a value
// starts at the first non-blank after the label's colon. A label whose value would lie beyond
// the end of output leaves its field alone. Empty output changes nothing.
void ApplyLscpuOutput(const std::string& output, MachineFactorRecord& record);

#endif  // BQCLI_FACTORS_LSCPU_PARSER_H_
