/*
 * Fixed inputs check how kernel identity and interface entries become record fields, without
 * system calls; other tests run the real probes and compare them with independent sources such as
 * getifaddrs, sysfs and procfs. Checks that need an installed lscpu are skipped where it prints
 * nothing, and one test puts a scripted lscpu first on PATH. Some tests change the environment of
 * the process, which the probes and their child processes then see.
 */
#include "factors/MachineFactors.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

#include "BuildConfig.h"
#include "factors/SystemProbe.h"
#include "net/testing/TempDir.h"

namespace {

// An unreadable file gives an empty string, since getline then stores nothing; the newline is not
// part of the result.
std::string FirstLineOf(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(MachineFactors, KernelIdentity) {
  // For "3.16.0-4-amd64" the first two characters "3." give 3 and the next two "16" give 16. "3"
  // is too short for either number, so both stay 0. The bits follow the machine name alone, and
  // "i586" and "X86_64" match neither known name.
  struct Case {
    const char* release;
    const char* machine;
    int32_t major, minor, bits;
  } cases[] = {
      {"2.6.32-5-686", "i686", 2, 6, 32},
      {"3.16.0-4-amd64", "x86_64", 3, 16, 64},
      {"4.9.0", "x86_64", 4, 9, 64},
      {"10.1", "i586", 10, 0, 0},
      {"3", "X86_64", 0, 0, 0},
      {"", "", 0, 0, 0},
      {"6.18.44-fc-v1782", "aarch64", 6, 18, 0},
  };
  for (const Case& c : cases) {
    MachineFactorRecord r;
    ApplyKernelIdentity({"Linux", "box", c.release, "#1 SMP", c.machine}, r);
    EXPECT_EQ(r.majorOSVersion, c.major) << c.release;
    EXPECT_EQ(r.minorOSVersion, c.minor) << c.release;
    EXPECT_EQ(r.osBits, c.bits) << c.machine;
    EXPECT_EQ(r.systemType, c.machine);
    EXPECT_EQ(r.osName, "Linux");
    EXPECT_EQ(r.machineName, "box");
    EXPECT_EQ(r.osDescription, "#1 SMP");
  }
}

TEST(MachineFactors, AdaptersSkipTheLoopbackAndKeepThoseWithoutHardwareAddress) {
  // This loopback has a hardware address, so it is dropped by name alone. "LO" shows that case is
  // ignored, and "lo0" that the whole name must match.
  InterfaceEntry lo{"lo", "127.0.0.1", true, {}};
  InterfaceEntry eth{"eth0", "192.168.1.20", true, {0x00, 0x1a, 0x2b, 0x3c, 0xd4, 0xfe}};
  InterfaceEntry upperLo{"LO", "127.0.0.2", false, {}};
  InterfaceEntry tun{"tun0", "10.8.0.2", false, {}};
  InterfaceEntry lo0{"lo0", "10.9.0.1", true, {1, 2, 3, 4, 5, 6}};
  const std::vector<NetworkAdapterInfo> adapters =
      MakeNetworkAdapters({lo, eth, upperLo, tun, lo0});
  ASSERT_EQ(adapters.size(), 3u);
  EXPECT_EQ(adapters[0].description, "eth0");
  EXPECT_EQ(adapters[0].interface, "eth0");
  EXPECT_EQ(adapters[0].ipAddress, "192.168.1.20");
  EXPECT_EQ(adapters[0].macAddress, "00:1a:2b:3c:d4:fe");
  EXPECT_EQ(adapters[0].type, "");
  EXPECT_EQ(adapters[1].description, "tun0");
  EXPECT_EQ(adapters[1].macAddress, "");
  EXPECT_EQ(adapters[2].macAddress, "01:02:03:04:05:06");

  EXPECT_TRUE(MakeNetworkAdapters({lo}).empty());
}

// The kernel's interface list agrees with getifaddrs and with sysfs on this machine.
TEST(MachineFactors, InterfaceListOfThisMachine) {
  // Sets of name and address pairs, so neither order nor repeated entries matter to the
  // comparison.
  std::set<std::pair<std::string, std::string>> expected;
  struct ifaddrs* all = nullptr;
  ASSERT_EQ(getifaddrs(&all), 0);
  for (struct ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, so null is tested before the family is
    // read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    expected.insert({a->ifa_name, text});
  }
  freeifaddrs(all);

  std::set<std::pair<std::string, std::string>> listed;
  for (const InterfaceEntry& entry : ListIpv4Interfaces()) {
    listed.insert({entry.name, entry.ipAddress});
    const std::string sysfs = FirstLineOf("/sys/class/net/" + entry.name + "/address");
    // Seventeen characters are six bytes in text form; an absent sysfs file or a longer address is
    // passed over.
    if (entry.hasHardwareAddress && sysfs.size() == 17) {
      const auto adapters = MakeNetworkAdapters({entry});
      if (!adapters.empty()) {
        EXPECT_EQ(adapters[0].macAddress, sysfs) << entry.name;
      }
    }
  }
  EXPECT_EQ(listed, expected);
}

TEST(MachineFactors, ThisMachine) {
  const char* lang = getenv("LANG");
  // Copied because the text getenv points to may not survive unsetenv.
  const std::string savedLang = lang ? lang : "";
  unsetenv("LANG");
  setenv("USER", "factor tester", 1);
  const std::unique_ptr<MachineFactorRecord> r = GetMachineFactors();
  // Put back before the assertion, which would leave the test early on failure.
  if (lang) setenv("LANG", savedLang.c_str(), 1);
  ASSERT_NE(r, nullptr);

  EXPECT_EQ(r->clientVersion, CLIENT_VERSION_STRING);
  EXPECT_EQ(r->osName, FirstLineOf("/proc/sys/kernel/ostype"));
  EXPECT_EQ(r->machineName, FirstLineOf("/proc/sys/kernel/hostname"));
  EXPECT_EQ(r->osDescription, FirstLineOf("/proc/sys/kernel/version"));
  EXPECT_EQ(r->osLanguage, "");
  EXPECT_EQ(r->userName, "factor tester");
  // all_of is true for empty text and stoull throws on it, so emptiness is ruled out first.
  ASSERT_FALSE(r->physicalMemory.empty());
  EXPECT_TRUE(std::all_of(r->physicalMemory.begin(), r->physicalMemory.end(), ::isdigit));
  EXPECT_GT(std::stoull(r->physicalMemory), 0u);
  for (const NetworkAdapterInfo& adapter : r->networkAdapters) {
    EXPECT_NE(adapter.interface, "lo");
    in_addr address;
    EXPECT_EQ(inet_pton(AF_INET, adapter.ipAddress.c_str(), &address), 1) << adapter.ipAddress;
  }
  EXPECT_EQ(r->timeTakenCollecting, 0.0);  // the collection thread sets it

  // Skipping ends the test here; the checks above do not depend on lscpu and have already run.
  if (RunLscpu().empty()) GTEST_SKIP() << "lscpu is not available here";
  EXPECT_GT(r->numProcessors, 0);
  EXPECT_EQ(r->processorBits, r->systemType == "x86_64" ? 64 : 32);
  EXPECT_FALSE(r->processorManufacturer.empty());
}

TEST(MachineFactors, LscpuOutputIsCapturedWhole) {
  const std::string output = RunLscpu();
  if (output.empty()) GTEST_SKIP() << "lscpu is not available here";
  EXPECT_LE(output.size(), LSCPU_OUTPUT_LIMIT);
  EXPECT_EQ(output.rfind("Architecture:", 0), 0u);
  EXPECT_EQ(output.back(), '\n');
}

// An lscpu on PATH that answers in German unless the C locale is asked for, as a translated
// lscpu does; the environment of the test asks for German.
class TranslatedLscpu {
 public:
  TranslatedLscpu() {
    dir_.Write("lscpu",
               "#!/bin/sh\n"
               "if [ \"$LC_ALL\" = C ]; then\n"
               "  printf 'Architecture:          x86_64\\n'\n"
               "  printf 'CPU op-mode(s):        32-bit, 64-bit\\n'\n"
               "  printf 'CPU(s):                12\\n'\n"
               "  printf 'Vendor ID:             FakeVendor\\n'\n"
               "  printf 'CPU family:            6\\n'\n"
               "else\n"
               "  printf 'Architektur:           x86_64\\n'\n"
               "  printf 'Modus (Modi) der CPU:  32-bit, 64-bit\\n'\n"
               "  printf 'CPU(s):                12\\n'\n"
               "  printf 'Anbieterkennung:       FakeVendor\\n'\n"
               "  printf 'Prozessorfamilie:      6\\n'\n"
               "fi\n");
    std::filesystem::permissions(dir_.Path("lscpu"), std::filesystem::perms::owner_all);
    Save("PATH", &path_);
    Save("LC_ALL", &lcAll_);
    // The script's directory goes first, so the shell finds it before an installed lscpu; the old
    // PATH stays behind it for other commands.
    setenv("PATH", (dir_.path() + ":" + path_.second).c_str(), 1);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
  }
  // The destructor body runs before the members are destroyed, so PATH no longer names the
  // directory when dir_ goes.
  ~TranslatedLscpu() {
    Restore("PATH", path_);
    Restore("LC_ALL", lcAll_);
  }

 private:
  using Saved = std::pair<bool, std::string>;
  // The flag tells an unset variable from an empty one, so Restore can unset it again.
  static void Save(const char* name, Saved* saved) {
    const char* value = getenv(name);
    *saved = {value != nullptr, value != nullptr ? value : ""};
  }
  static void Restore(const char* name, const Saved& saved) {
    if (saved.first) {
      setenv(name, saved.second.c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  TempDir dir_;
  Saved path_, lcAll_;
};

TEST(MachineFactors, LscpuRunsInTheCLocale) {
  TranslatedLscpu translated;
  EXPECT_EQ(RunLscpu().rfind("Architecture:          x86_64\n", 0), 0u) << RunLscpu();
  const std::unique_ptr<MachineFactorRecord> r = GetMachineFactors();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->processorBits, 64);
  // "CPU(s):" reads the same in both languages, so the count alone would not show the locale; the
  // labels for the bits and the vendor differ.
  EXPECT_EQ(r->numProcessors, 12);
  EXPECT_EQ(r->processorManufacturer, "FakeVendor");
}

}  // namespace
