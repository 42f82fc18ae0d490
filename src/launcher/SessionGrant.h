// What the launch server grants: the session id and the session server to connect to, and the
// server environment that host name implies.
#ifndef BQCLI_LAUNCHER_SESSION_GRANT_H_
#define BQCLI_LAUNCHER_SESSION_GRANT_H_

#include <string>

#include "bqmsg.pb.h"
#include "launcher/LoginState.h"

class RunContext;

// Stores the granted session in state; a non-empty overrideHost replaces the server's host
// (the server's port is kept). Always true.
bool AcceptSession(RunContext& run, LoginState& state,
                   const bqprotomsg::SessionEstablished& established,
                   const std::string& overrideHost);
// Sets state.serverEnvironment from the marks in host; a host without one leaves it as it is.
void SetServerEnvironment(RunContext& run, LoginState& state, const std::string& host);

// Records what an OOBRequired offers: the kinds of one-time code and their devices. Always true.
bool HandleOobRequired(RunContext& run, LoginState& state, const bqprotomsg::OOBRequired& oob);

#endif  // BQCLI_LAUNCHER_SESSION_GRANT_H_
