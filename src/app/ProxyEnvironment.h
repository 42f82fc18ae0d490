// The proxy settings a Linux network program takes from its environment.
#ifndef BQCLI_APP_PROXY_ENVIRONMENT_H_
#define BQCLI_APP_PROXY_ENVIRONMENT_H_

#include <string>

struct LaunchOptions;

// https_proxy (or HTTPS_PROXY) gives the proxy address; its user name and password, percent-
// decoded, are taken out of it into the credentials. no_proxy (or NO_PROXY) holding "*" or a
// suffix of serverHost switches the proxy off.
void ReadProxyEnvironment(LaunchOptions& options, const std::string& serverHost);

// Whether a no_proxy list (comma or blank separated) covers host.
bool NoProxyMatches(const std::string& list, const std::string& host);

#endif  // BQCLI_APP_PROXY_ENVIRONMENT_H_
