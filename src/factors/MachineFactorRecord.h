// The facts about this machine that the servers receive, as one collection holds them.
#ifndef BQCLI_FACTORS_MACHINE_FACTOR_RECORD_H_
#define BQCLI_FACTORS_MACHINE_FACTOR_RECORD_H_

#include <cstdint>
#include <string>
#include <vector>

// One configured IPv4 interface other than the loopback.
struct NetworkAdapterInfo {
  std::string description;  // the interface name
  std::string macAddress;   // "00:1a:2b:3c:4d:5e", empty when the hardware address is unknown
  std::string ipAddress;    // dotted decimal
  std::string type;         // always empty on Linux
  std::string interface;    // the interface name again
};

// One collection. Fields that Linux cannot fill stay empty or 0 and are still reported.
struct MachineFactorRecord {
  std::string clientVersion;
  std::string osName;
  std::string osDescription;
  std::string osSerialNumber;
  std::string osServicePack;
  int32_t osBits = 0;
  std::string machineName;
  std::string serialNumber;
  std::string dnsHostName;
  std::string ownerName;
  int32_t majorOSVersion = 0;
  int32_t minorOSVersion = 0;
  std::string physicalMemory;
  int32_t numProcessors = 0;
  std::string processorSpeed;
  std::string processor;
  std::string processorType;
  std::string processorDescription;
  std::string processorManufacturer;
  std::string processorSerialNumber;
  int32_t processorBits = 0;
  std::string ProcessorL2cache;
  int32_t currentTimeZone = 0;
  std::string codePage;
  std::string osLanguage;
  std::string countryCode;
  std::string locale;
  std::string manufacturer;
  std::string model;
  std::string systemType;
  std::string userName;
  std::string workgroup;
  std::string busSpeed;
  std::vector<NetworkAdapterInfo> networkAdapters;
  double timeTakenCollecting = 0;  // seconds
};

#endif  // BQCLI_FACTORS_MACHINE_FACTOR_RECORD_H_
