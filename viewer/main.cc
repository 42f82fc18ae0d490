// bqviewer: our display agent. The display plug-in starts it, beside the client, with one end
// of a connected socket pair carrying the session's VNC display stream.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

#include "viewer/ViewerOptions.h"
#include "viewer/ViewerWindow.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  ViewerOptions options;
  std::string error;
  if (!ParseViewerOptions(args, &options, &error)) {
    fprintf(stderr, "bqviewer: %s\n%s\n", error.c_str(), ViewerUsage());
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    fprintf(stderr, "bqviewer: display %d: cannot open the desktop's display (DISPLAY=%s).\n",
            options.displayIndex, g_getenv("DISPLAY") != nullptr ? g_getenv("DISPLAY") : "");
    return 1;
  }
  g_set_application_name("Brisolt Remote Browser");
  ViewerWindow window(options);
  if (!window.Open(&error)) {
    fprintf(stderr, "bqviewer: display %d: %s.\n", options.displayIndex, error.c_str());
    return 1;
  }
  gtk_main();
  return window.ExitStatus();
}
