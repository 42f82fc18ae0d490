// The operating-system calls behind the machine factors, each returning plain data so that
// what is made of it can be tested without the calls.
#ifndef BQCLI_FACTORS_SYSTEM_PROBE_H_
#define BQCLI_FACTORS_SYSTEM_PROBE_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The fields of uname that the factors use.
struct KernelIdentity {
  std::string sysname;
  std::string nodename;
  std::string release;
  std::string version;
  std::string machine;
};

// False when uname fails.
bool ReadKernelIdentity(KernelIdentity* identity);

// The total main memory as sysinfo reports it, in its own unit (not scaled by mem_unit).
// False when sysinfo fails.
bool ReadTotalMemory(unsigned long* totalRam);

// One entry of the kernel's list of configured IPv4 interfaces.
struct InterfaceEntry {
  std::string name;
  std::string ipAddress;  // dotted decimal
  bool hasHardwareAddress = false;
  std::array<uint8_t, 6> hardwareAddress{};
};

// The configured IPv4 interfaces in the kernel's order, as far as a 1024-byte request buffer
// holds them, each with its hardware address when that can be read. Empty when the socket or
// the request fails.
std::vector<InterfaceEntry> ListIpv4Interfaces();

// The most of lscpu's standard output that the factors read.
constexpr size_t LSCPU_OUTPUT_LIMIT = 32767;

// Runs "lscpu" through the shell in the C locale (LC_ALL=C) and returns up to
// LSCPU_OUTPUT_LIMIT bytes of its standard output, cut at a zero byte; empty when it cannot be
// run or prints nothing. Waits for it.
std::string RunLscpu();

#endif  // BQCLI_FACTORS_SYSTEM_PROBE_H_
