/*
 * Gathers facts about the machine into one record. GetMachineFactors asks the system probe for raw
 * data and hands it to two pure steps here, ApplyKernelIdentity and MakeNetworkAdapters, and to
 * the lscpu parser. The sources are independent, so one that fails leaves the others' fields
 * filled.
 */
#include "factors/MachineFactors.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "BuildConfig.h"
#include "factors/LscpuParser.h"

namespace {

// The integer that count characters of text from start begin with (atoi rules).
int32_t LeadingInteger(const std::string& text, size_t start, size_t count) {
  // atoi stops at the first character that is not a digit, so "3." gives 3, and text with no
  // leading digits gives 0.
  return atoi(text.substr(start, count).c_str());
}

std::string FormatMacAddress(const std::array<uint8_t, 6>& bytes) {
  // Six two-digit bytes and five colons take 17 characters, plus the terminating zero.
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
           bytes[3], bytes[4], bytes[5]);
  return text;
}

}  // namespace

void ApplyKernelIdentity(const KernelIdentity& identity, MachineFactorRecord& record) {
  // The release reads like "2.6.32-5-686": its first two characters give the major version
  // and the next two the minor one.
  const std::string& release = identity.release;
  if (release.size() >= 2) record.majorOSVersion = LeadingInteger(release, 0, 2);
  if (release.size() >= 4) record.minorOSVersion = LeadingInteger(release, 2, 2);
  record.systemType = identity.machine;
  record.osName = identity.sysname;
  record.machineName = identity.nodename;
  record.osDescription = identity.version;
  // The match is exact and case-sensitive; another machine name leaves osBits as the record had
  // it.
  if (record.systemType == "x86_64") {
    record.osBits = 64;
  } else if (record.systemType == "i686") {
    record.osBits = 32;
  }
}

std::vector<NetworkAdapterInfo> MakeNetworkAdapters(const std::vector<InterfaceEntry>& entries) {
  std::vector<NetworkAdapterInfo> adapters;
  for (const InterfaceEntry& entry : entries) {
    // Compares the whole name, ignoring case: "LO" is dropped too, "lo0" is kept.
    if (strcasecmp(entry.name.c_str(), "lo") == 0) continue;
    NetworkAdapterInfo adapter;
    adapter.description = entry.name;
    adapter.interface = entry.name;
    adapter.ipAddress = entry.ipAddress;
    if (entry.hasHardwareAddress) adapter.macAddress = FormatMacAddress(entry.hardwareAddress);
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

std::unique_ptr<MachineFactorRecord> GetMachineFactors() {
  // nothrow turns a failed allocation of the record itself into the null return.
  std::unique_ptr<MachineFactorRecord> record(new (std::nothrow) MachineFactorRecord);
  if (!record) return nullptr;
  record->clientVersion = CLIENT_VERSION_STRING;

  KernelIdentity identity;
  if (ReadKernelIdentity(&identity)) ApplyKernelIdentity(identity, *record);

  if (const char* lang = getenv("LANG")) record->osLanguage = lang;
  if (const char* user = getenv("USER")) record->userName = user;

  unsigned long totalRam = 0;
  if (ReadTotalMemory(&totalRam)) record->physicalMemory = std::to_string(totalRam);

  record->networkAdapters = MakeNetworkAdapters(ListIpv4Interfaces());
  ApplyLscpuOutput(RunLscpu(), *record);
  return record;
}
