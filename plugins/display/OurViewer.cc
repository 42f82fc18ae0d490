/*
 * Supplies what is needed to launch our own viewer: whether there is a desktop to show it on,
 * where its program lies, and the socket pair to talk to it over. The three functions keep no
 * state and do not start the viewer themselves.
 */
#include "display/OurViewer.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/PluginLog.h"

namespace bqplugin {

// A variable that is set but empty counts as unset.
static bool IsSet(const char* value) { return value != nullptr && value[0] != '\0'; }

bool DesktopReachable() { return IsSet(getenv("DISPLAY")) || IsSet(getenv("WAYLAND_DISPLAY")); }

bool FindOurViewer(std::string* path, std::string* error) {
  std::vector<char> buffer(PATH_MAX + 1);
  // readlink adds no terminating zero, so the string below is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length <= 0) {
    *error = "cannot tell where the client is installed: " + ErrnoText(errno);
    return false;
  }
  const std::string program(buffer.data(), static_cast<size_t>(length));
  // The slash is kept: /opt/app/client gives /opt/app/ plus the viewer's name.
  const size_t slash = program.rfind('/');
  if (slash == std::string::npos) {
    *error = "cannot tell where the client is installed (" + program + ")";
    return false;
  }
  *path = program.substr(0, slash + 1) + OUR_VIEWER_NAME;
  if (access(path->c_str(), X_OK) != 0) {
    *error = "our viewer " + *path + " cannot be run: " + ErrnoText(errno);
    return false;
  }
  return true;
}

bool MakeAgentSocketPair(UniqueFd* ours, UniqueFd* theirs, std::string* error) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    *error = "cannot make a socket pair for the viewer: " + ErrnoText(errno);
    return false;
  }
  ours->Reset(pair[0]);
  theirs->Reset(pair[1]);
  // O_NONBLOCK belongs to each end separately, so setting it on ours leaves theirs blocking.
  const int flags = fcntl(ours->Get(), F_GETFL);
  if (flags < 0 || fcntl(ours->Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    *error = "cannot make the viewer's socket non-blocking: " + ErrnoText(errno);
    ours->Reset();
    theirs->Reset();
    return false;
  }
  return true;
}

}  // namespace bqplugin
