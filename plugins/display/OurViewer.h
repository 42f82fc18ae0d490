// Our own viewer, bqviewer, the display agent when BQ_DISPLAY_AGENT names none and a desktop is
// reachable. It is installed beside the client and gets the display stream on one end of a
// socket pair it inherits, so no other local process can reach the stream.
#ifndef BQCLI_PLUGINS_DISPLAY_OUR_VIEWER_H_
#define BQCLI_PLUGINS_DISPLAY_OUR_VIEWER_H_

#include <string>

#include "common/UniqueFd.h"

namespace bqplugin {

// The viewer's program name, beside the client's executable.
inline const char* const OUR_VIEWER_NAME = "bqviewer";

// Whether a desktop is reachable as the GUI module decides it: DISPLAY or WAYLAND_DISPLAY set.
bool DesktopReachable();

// The viewer beside the running program (never looked up on the PATH): its folder from
// /proc/self/exe. False with *error saying why when it is not there or cannot be run.
bool FindOurViewer(std::string* path, std::string* error);

// A connected pair of stream sockets, both close-on-exec; ours is non-blocking, theirs (for the
// viewer) blocking. False with *error saying why.
bool MakeAgentSocketPair(UniqueFd* ours, UniqueFd* theirs, std::string* error);

}  // namespace bqplugin

#endif  // BQCLI_PLUGINS_DISPLAY_OUR_VIEWER_H_
