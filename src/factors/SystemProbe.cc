/*
 * Wraps the calls to the kernel and the shell, turning their C buffers into plain values for the
 * caller. The functions share no state, and each reports failure by its result: false, an empty
 * list or empty text. The socket and the pipe sit in owners that release them on every return
 * path.
 */
#include "factors/SystemProbe.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// The request buffer for the interface list: room for 25 entries.
constexpr size_t INTERFACE_LIST_BYTES = 1024;

// Owns one file descriptor and closes it once; copying is deleted because two owners would close
// the same number twice. A negative value, from a failed socket call, is not closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct PipeCloser {
  // pclose also waits for the child, so destroying the pipe blocks until the shell has ended.
  void operator()(FILE* pipe) const { pclose(pipe); }
};

}  // namespace

bool ReadKernelIdentity(KernelIdentity* identity) {
  struct utsname names;
  if (uname(&names) != 0) return false;
  identity->sysname = names.sysname;
  identity->nodename = names.nodename;
  identity->release = names.release;
  identity->version = names.version;
  identity->machine = names.machine;
  return true;
}

bool ReadTotalMemory(unsigned long* totalRam) {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return false;
  *totalRam = info.totalram;
  return true;
}

std::vector<InterfaceEntry> ListIpv4Interfaces() {
  std::vector<InterfaceEntry> entries;
  Descriptor sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return entries;

  alignas(struct ifreq) char buffer[INTERFACE_LIST_BYTES] = {};
  struct ifconf list;
  list.ifc_len = sizeof buffer;
  list.ifc_buf = buffer;
  if (ioctl(sock.get(), SIOCGIFCONF, &list) != 0) return entries;

  const auto* requests = reinterpret_cast<const struct ifreq*>(buffer);
  // The ioctl replaced ifc_len with the number of bytes it filled in: with 40-byte entries, 80
  // means two interfaces.
  const size_t count = static_cast<size_t>(list.ifc_len) / sizeof(struct ifreq);
  for (size_t i = 0; i < count; ++i) {
    InterfaceEntry entry;
    entry.name.assign(requests[i].ifr_name, strnlen(requests[i].ifr_name, IFNAMSIZ));
    const auto* address = reinterpret_cast<const sockaddr_in*>(&requests[i].ifr_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
      entry.ipAddress = text;
    }
    // A separate request, since the answer is written over the union that holds the IPv4 address
    // in the listed entry.
    struct ifreq hardware;
    memset(&hardware, 0, sizeof hardware);
    memcpy(hardware.ifr_name, requests[i].ifr_name, IFNAMSIZ);
    if (ioctl(sock.get(), SIOCGIFHWADDR, &hardware) == 0) {
      entry.hasHardwareAddress = true;
      memcpy(entry.hardwareAddress.data(), hardware.ifr_hwaddr.sa_data,
             entry.hardwareAddress.size());
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string RunLscpu() {
  // Closing the pipe before lscpu is done ends it on its next write, so pclose cannot hang
  // on output longer than what is read.
  // The parser looks for lscpu's English field names: a translated lscpu would leave every
  // processor field empty.
  std::unique_ptr<FILE, PipeCloser> pipe(popen("LC_ALL=C lscpu", "re"));
  if (!pipe) return "";
  std::string output(LSCPU_OUTPUT_LIMIT, '\0');
  size_t used = 0;
  // fread may deliver less than asked for; 0 means end of output or an error, and what was read so
  // far is kept.
  while (used < output.size()) {
    const size_t got = fread(&output[used], 1, output.size() - used, pipe.get());
    if (got == 0) break;
    used += got;
  }
  output.resize(strnlen(output.data(), used));
  return output;
}
