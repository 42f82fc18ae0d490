// How the kernel finds a connection whose far side has gone without a word (a laptop off its
// Wi-Fi, a router that dropped the connection's state): TCP keepalive for a quiet connection
// and a limit on data the peer never acknowledges. Neither needs anything from the server.
#ifndef BQCLI_NET_DEAD_PEER_H_
#define BQCLI_NET_DEAD_PEER_H_

#include <string>

// The figures, in seconds. A quiet but healthy session is never ended by them: the peer's
// kernel answers each probe.
//
// Keepalive: after 15 s without a byte from the peer, a probe every 5 s, and the connection is
// dead after 6 unanswered ones: 15 + 6 x 5 = 45 s of silence. 15 s is the heartbeat's period,
// so a session only probes when even that went unanswered.
// User timeout: data sent and not acknowledged for 45 s (the heartbeat, a chunk of an upload)
// fails the connection in about the same time; keepalive alone would never fire while the
// retransmissions of unacknowledged data go on, for about 15 minutes by default.
struct DeadPeerSettings {
  int idleSeconds = 15;
  int intervalSeconds = 5;
  int probeCount = 6;
  int userTimeoutSeconds = 45;
};

// The figures above, each replaced by its environment variable when that holds a positive
// whole number (for tests): BQ_KEEPALIVE_IDLE, BQ_KEEPALIVE_INTERVAL, BQ_KEEPALIVE_COUNT,
// BQ_TCP_USER_TIMEOUT.
DeadPeerSettings DeadPeerSettingsFromEnvironment();

// Switches keepalive on for the TCP socket descriptor with those figures and sets its user
// timeout. Empty on success, else which option the kernel refused and why (the socket still
// works, only without that watch).
std::string WatchForDeadPeer(int descriptor, const DeadPeerSettings& settings);

#endif  // BQCLI_NET_DEAD_PEER_H_
