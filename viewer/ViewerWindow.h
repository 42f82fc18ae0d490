// One window showing one display of the session: a gtk-vnc widget on the display stream the
// plug-in handed over. Keyboard and pointer go to the remote page; the remote desktop follows
// the window's size where the server allows it and is scaled otherwise; the clipboard is
// shared both ways. Closing the window, or the stream's end, ends the GTK main loop.
#ifndef BQCLI_VIEWER_VIEWER_WINDOW_H_
#define BQCLI_VIEWER_VIEWER_WINDOW_H_

#include <gtk/gtk.h>

#include <string>

#include "viewer/ViewerOptions.h"

typedef struct _VncDisplay VncDisplay;

class ViewerWindow {
 public:
  explicit ViewerWindow(const ViewerOptions& options);
  ~ViewerWindow();
  ViewerWindow(const ViewerWindow&) = delete;
  ViewerWindow& operator=(const ViewerWindow&) = delete;

  // Shows the window and starts the VNC exchange on the stream. False with *error when the
  // stream cannot be used.
  bool Open(std::string* error);
  // After the main loop: 0 when the person closed the window or the stream ended after the
  // display ran, 1 when the stream failed before (not VNC, a password asked for).
  int ExitStatus() const { return failed_ ? 1 : 0; }

 private:
  static void OnInitialized(VncDisplay* display, ViewerWindow* self);
  static void OnRename(VncDisplay* display, const char* name, ViewerWindow* self);
  static void OnError(VncDisplay* display, const char* message, ViewerWindow* self);
  static void OnDisconnected(VncDisplay* display, ViewerWindow* self);
  static void OnAuthNeeded(VncDisplay* display, gpointer unused, ViewerWindow* self);
  static void OnServerCutText(VncDisplay* display, const char* text, ViewerWindow* self);
  static void OnClipboardOwnerChange(GtkClipboard* clipboard, GdkEvent* event,
                                     ViewerWindow* self);
  static void OnClipboardText(GtkClipboard* clipboard, const char* text, gpointer data);
  static void OnDestroy(GtkWidget* window, ViewerWindow* self);

  void SetTitle(const char* desktopName);
  // Ends the main loop once, with a line on standard error when why is not empty.
  void Finish(const std::string& why);
  std::string Prefix() const;  // "bqviewer: display N: "

  ViewerOptions options_;
  GtkWidget* window_ = nullptr;
  VncDisplay* display_ = nullptr;
  GtkClipboard* clipboard_ = nullptr;
  gulong clipboardHandler_ = 0;
  std::string lastError_;
  std::string fromServer_;  // the last cut text the page sent, not sent back to it
  bool initialized_ = false;
  bool finished_ = false;
  bool failed_ = false;
};

#endif  // BQCLI_VIEWER_VIEWER_WINDOW_H_
