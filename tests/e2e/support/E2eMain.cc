// The main of the end-to-end test programs: each test program gets the build's fixed ports to
// itself before any thread starts, and adopts every process its children leave behind so that
// the tests can see (and end) them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <iostream>

#include "tests/e2e/support/PrivateNetwork.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  signal(SIGPIPE, SIG_IGN);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();  // listing needs no ports
  std::string detail;
  if (IsolatePorts("/tmp/bqcli-e2e-ports.lock", &detail) == PortIsolation::HOST_LOCK) {
    std::cout << "No private network (" << detail
              << "): the host's ports are taken under the port lock.\n";
  }
  return RUN_ALL_TESTS();
}
