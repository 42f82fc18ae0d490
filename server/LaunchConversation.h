// The launch server's side of a login: the user, the machine factors, the client files, the
// one-time code and the session it grants. Also answers the ping test's timestamps.
#ifndef BQCLI_SERVER_LAUNCH_CONVERSATION_H_
#define BQCLI_SERVER_LAUNCH_CONVERSATION_H_

#include "server/Peer.h"
#include "server/ServiceState.h"

// Serves one launch connection on the calling thread until it ends.
void ServeLaunch(Peer& peer, ServiceState& state);

#endif  // BQCLI_SERVER_LAUNCH_CONVERSATION_H_
