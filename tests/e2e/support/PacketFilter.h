// Test support: pulls the cable on one TCP port of the test's private network with nftables:
// every packet to or from the port is dropped from then on, in both directions, while both
// ends keep their sockets open.
#ifndef BQCLI_TESTS_E2E_SUPPORT_PACKET_FILTER_H_
#define BQCLI_TESTS_E2E_SUPPORT_PACKET_FILTER_H_

#include <cstdint>
#include <string>

class PacketFilter {
 public:
  // Removes the filter's table, if it was made.
  ~PacketFilter();

  // Drops every TCP packet whose source or destination port is port, on input and output.
  // False with nft's output in *error.
  bool Cut(uint16_t port, std::string* error);

 private:
  bool made_ = false;
};

#endif  // BQCLI_TESTS_E2E_SUPPORT_PACKET_FILTER_H_
