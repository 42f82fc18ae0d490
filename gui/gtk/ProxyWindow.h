// The proxy's user name and password.
#ifndef BQCLI_GUI_GTK_PROXY_WINDOW_H_
#define BQCLI_GUI_GTK_PROXY_WINDOW_H_

#include <functional>
#include <string>

#include "gui/gtk/DialogSupport.h"

struct ProxyCredentials {
  bool given = false;  // false: refused (Cancel, Escape, closed)
  std::string user;
  std::string password;
};

// OK stays unavailable while the user name is empty.
Dismiss OpenProxyWindow(std::function<void(const ProxyCredentials&)> done);

#endif  // BQCLI_GUI_GTK_PROXY_WINDOW_H_
