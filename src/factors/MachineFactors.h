// Collects the machine factors of this Linux machine into a record.
#ifndef BQCLI_FACTORS_MACHINE_FACTORS_H_
#define BQCLI_FACTORS_MACHINE_FACTORS_H_

#include <memory>
#include <string>
#include <vector>

#include "factors/MachineFactorRecord.h"
#include "factors/SystemProbe.h"

// A new record of this machine's facts, owned by the caller. A call that fails leaves its
// fields empty or 0; null only when no record can be made. Safe on any thread; runs lscpu.
std::unique_ptr<MachineFactorRecord> GetMachineFactors();

// Fills the kernel and host fields from uname's answer: the two version numbers from the
// release text, systemType, osName, machineName, osDescription and osBits.
void ApplyKernelIdentity(const KernelIdentity& identity, MachineFactorRecord& record);

// The adapters reported for the interface list: every entry but the loopback, in order.
std::vector<NetworkAdapterInfo> MakeNetworkAdapters(const std::vector<InterfaceEntry>& entries);

#endif  // BQCLI_FACTORS_MACHINE_FACTORS_H_
