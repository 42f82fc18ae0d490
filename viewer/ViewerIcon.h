// The viewer's window icon, drawn at run time so that the program needs no file beside it.
#ifndef BQCLI_VIEWER_VIEWER_ICON_H_
#define BQCLI_VIEWER_VIEWER_ICON_H_

#include <gdk-pixbuf/gdk-pixbuf.h>

// A new reference to a size x size icon: a blue rounded square holding a white window with a
// blue block in it, our remote page in small. Null when it cannot be made.
GdkPixbuf* NewViewerIcon(int size);

#endif  // BQCLI_VIEWER_VIEWER_ICON_H_
