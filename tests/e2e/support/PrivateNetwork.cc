#include "tests/e2e/support/PrivateNetwork.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace {

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // Flushing here makes a write that the kernel refused show in the returned state.
  out.flush();
  return static_cast<bool>(out);
}

// Without CAP_SYS_ADMIN a user namespace must come first; it maps our ids onto themselves.
bool UnshareNetwork(std::string* detail) {
  if (unshare(CLONE_NEWNET) == 0) return true;
  const std::string direct = std::strerror(errno);
  // Read before the second unshare: in a new user namespace without mappings, these calls give the
  // overflow id instead.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    *detail =
        "unshare(CLONE_NEWNET): " + direct + "; with a user namespace: " + std::strerror(errno);
    return false;
  }
  // The order matters: an unprivileged process may write gid_map only after setgroups is denied.
  // For uid 1000 the map is "1000 1000 1", one id mapped onto itself.
  if (!WriteFile("/proc/self/setgroups", "deny") ||
      !WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
      !WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
    *detail = "cannot map the user namespace's ids";
    return false;
  }
  return true;
}

bool BringLoopbackUp(std::string* detail) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *detail = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq request = {};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The present flags are read first, so that setting the two bits keeps the others.
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (!up) *detail = std::string("bringing lo up: ") + std::strerror(errno);
  close(fd);
  return up;
}

bool privateNetwork = false;  // set once, before any thread starts

}  // namespace

bool InPrivateNetwork() { return privateNetwork; }

PortIsolation IsolatePorts(const std::string& lockFile, std::string* detail) {
  if (UnshareNetwork(detail) && BringLoopbackUp(detail)) {
    privateNetwork = true;
    return PortIsolation::PRIVATE_NETWORK;
  }
  // Kept open (and locked) until the process ends; the kernel lets go of it then.
  const int fd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    // A signal can interrupt the wait for the lock, and then it is simply taken up again.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  return PortIsolation::HOST_LOCK;
}
