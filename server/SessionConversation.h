// The session server's side of the handshake: the session id, the upgrade or the client's
// signature, its capabilities and factors, the plug-in manifest with repair; then the running
// session (RunningSession.h).
#ifndef BQCLI_SERVER_SESSION_CONVERSATION_H_
#define BQCLI_SERVER_SESSION_CONVERSATION_H_

#include "server/Peer.h"
#include "server/ServiceState.h"

// Serves one session connection on the calling thread until it ends; number is how the
// console names it.
void ServeSession(Peer& peer, ServiceState& state, int number);

#endif  // BQCLI_SERVER_SESSION_CONVERSATION_H_
