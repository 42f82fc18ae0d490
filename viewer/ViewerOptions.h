// bqviewer's command line: the display plug-in starts it with the socket it inherits.
#ifndef BQCLI_VIEWER_VIEWER_OPTIONS_H_
#define BQCLI_VIEWER_VIEWER_OPTIONS_H_

#include <string>
#include <vector>

struct ViewerOptions {
  int fd = -1;           // --fd N: the connected display stream, inherited
  int displayIndex = 0;  // --display-index N: 0 for the first display
};

// Parses args (without the program name). False with *error saying what is wrong.
bool ParseViewerOptions(const std::vector<std::string>& args, ViewerOptions* options,
                        std::string* error);

// The usage line for standard error.
const char* ViewerUsage();

#endif  // BQCLI_VIEWER_VIEWER_OPTIONS_H_
