#include "app/ProxyEnvironment.h"

#include <strings.h>

#include <cstdlib>
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "app/LaunchOptions.h"

namespace {

const char* FirstSet(const char* lower, const char* upper) {
  const char* value = getenv(lower);
  return value != nullptr ? value : getenv(upper);
}

bool EndsWithIgnoringCase(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         strcasecmp(text.c_str() + text.size() - suffix.size(), suffix.c_str()) == 0;
}

}  // namespace

bool NoProxyMatches(const std::string& list, const std::string& host) {
  std::string entries = list;
  for (char& c : entries) {
    if (c == ',') c = ' ';
  }
  std::istringstream words(entries);
  std::string entry;
  while (words >> entry) {
    if (entry == "*") return true;
    const std::string suffix = entry[0] == '.' ? entry.substr(1) : entry;
    if (suffix.empty()) continue;
    if (strcasecmp(host.c_str(), suffix.c_str()) == 0 || EndsWithIgnoringCase(host, "." + suffix)) {
      return true;
    }
  }
  return false;
}

void ReadProxyEnvironment(LaunchOptions& options, const std::string& serverHost) {
  if (const char* noProxy = FirstSet("no_proxy", "NO_PROXY")) {
    const std::string host = serverHost.substr(0, serverHost.find(':'));
    if (NoProxyMatches(noProxy, host)) options.noProxy = 1;
  }
  const char* proxy = FirstSet("https_proxy", "HTTPS_PROXY");
  if (proxy == nullptr || *proxy == '\0') return;
  options.proxyUrl = proxy;
  try {
    Poco::URI uri(proxy);
    const std::string userInfo = uri.getUserInfo();
    if (userInfo.empty()) return;
    const size_t colon = userInfo.find(':');
    std::string user, password;
    Poco::URI::decode(userInfo.substr(0, colon), user);
    if (colon != std::string::npos) Poco::URI::decode(userInfo.substr(colon + 1), password);
    options.proxyUser = user;
    options.proxyPassword = password;
    // The address that is kept, shown and logged carries no credentials.
    uri.setUserInfo("");
    options.proxyUrl = uri.toString();
  } catch (const Poco::Exception&) {
    // Not a URL: kept as given; the connection reports it when it cannot use it.
  }
}
