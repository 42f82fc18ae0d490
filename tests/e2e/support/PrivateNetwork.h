// Test support: gives a test process a loopback network of its own, so that tests that need
// the build's fixed launch and update ports can run side by side.
#ifndef BQCLI_TESTS_E2E_SUPPORT_PRIVATE_NETWORK_H_
#define BQCLI_TESTS_E2E_SUPPORT_PRIVATE_NETWORK_H_

#include <string>

// How the fixed ports are had for this process.
enum class PortIsolation {
  PRIVATE_NETWORK,  // a network namespace of our own with `lo` up: every port is free
  HOST_LOCK,        // the host's network, with the port lock held until the process ends
};

// Enters a new network namespace (as root directly, otherwise inside a new user namespace) and
// brings its loopback interface up. Where namespaces are not allowed (a container, a locked-down
// kernel) it takes an exclusive lock on lockFile instead and waits for it, so that processes of
// this kind take the host's ports one after another. Call it before any thread is started.
// *detail says why the private network could not be had.
PortIsolation IsolatePorts(const std::string& lockFile, std::string* detail);

// Whether IsolatePorts gave this process a network of its own: only there may a test drop
// packets without touching anyone else's connections.
bool InPrivateNetwork();

#endif  // BQCLI_TESTS_E2E_SUPPORT_PRIVATE_NETWORK_H_
