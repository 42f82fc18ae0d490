// How a run gets its session and opens each server connection.
#ifndef BQCLI_APP_CONNECTION_H_
#define BQCLI_APP_CONNECTION_H_

#include <cstdint>
#include <string>

#include "bq/ClientGui.h"

class Main;

// Turns the proxy options of the run into its proxy settings.
void ApplyProxyOptions(Main& main);
// Chooses the direct route (ping test, or a session id given) or the launcher login.
LaunchResult EstablishSession(Main& main);
// Opens one connection (TCP, the proxy tunnel when one is set, TLS) to host, whose ":port"
// suffix overrides port. On failure the error is recorded and false returned.
bool ConnectToServer(Main& main, const std::string& host, int32_t port);

// The host and port to connect to for a proxy address ("http://host:port"); the scheme's
// default port when none is given. False when the address does not parse.
bool ProxyEndpoint(const std::string& proxyHost, std::string* host, uint16_t* port);

#endif  // BQCLI_APP_CONNECTION_H_
