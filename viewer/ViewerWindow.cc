/*
 * Runs one VNC display in a GTK window. Open checks the descriptor, builds the widgets, connects
 * the signals and hands over the stream; after that the work happens in static callbacks, run by
 * the main loop, which get the object as their last argument. They share three flags: initialized_
 * separates a normal end from a failed start, failed_ sets the exit status, and finished_ makes
 * Finish act once. Text passes between the desktop's clipboard and the page, with fromServer_
 * stopping echoes.
 */
#include "viewer/ViewerWindow.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <vncdisplay.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "viewer/ViewerIcon.h"

namespace {

const char* const PRODUCT_TITLE = "Brisolt Remote Browser";
constexpr int ICON_SIZE = 64;
// The window opens at the remote desktop's size, but never larger than this share of the
// screen's work area: the remote desktop then follows the window, or is scaled into it.
constexpr double MOST_OF_SCREEN = 0.9;

}  // namespace

ViewerWindow::ViewerWindow(const ViewerOptions& options) : options_(options) {}

// Handlers are disconnected before the window is destroyed; otherwise OnDestroy would run on an
// object being torn down and call gtk_main_quit again. The clipboard belongs to GTK and outlives
// the window, so its handler must go even when the user has already closed the window and window_
// is null. A handler id of 0 means Open returned before connecting it.
ViewerWindow::~ViewerWindow() {
  if (clipboardHandler_ != 0) g_signal_handler_disconnect(clipboard_, clipboardHandler_);
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (display_ != nullptr) g_signal_handlers_disconnect_by_data(display_, this);
    gtk_widget_destroy(window_);
  }
}

std::string ViewerWindow::Prefix() const {
  return "bqviewer: display " + std::to_string(options_.displayIndex) + ": ";
}

bool ViewerWindow::Open(std::string* error) {
  struct stat info = {};
  if (fstat(options_.fd, &info) != 0) {
    *error = "descriptor " + std::to_string(options_.fd) + " is not open: " + strerror(errno);
    return false;
  }
  if (!S_ISSOCK(info.st_mode)) {
    *error = "descriptor " + std::to_string(options_.fd) + " is not a socket";
    return false;
  }
  // Our own descriptor must not reach anything GTK might start.
  fcntl(options_.fd, F_SETFD, FD_CLOEXEC);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  SetTitle(nullptr);
  if (GdkPixbuf* icon = NewViewerIcon(ICON_SIZE)) {
    // The window takes its own reference, so ours is dropped. Without an icon the window still
    // opens.
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }
  display_ = VNC_DISPLAY(vnc_display_new());
  // The window decides the size: the server follows it when it can, else the picture is scaled.
  vnc_display_set_force_size(display_, FALSE);
  vnc_display_set_allow_resize(display_, TRUE);
  vnc_display_set_scaling(display_, TRUE);
  // The picture fills the window even when their proportions differ, so it may be stretched.
  vnc_display_set_keep_aspect_ratio(display_, FALSE);
  vnc_display_set_pointer_local(display_, TRUE);
  vnc_display_set_lossy_encoding(display_, FALSE);
  // No grabs: the desktop keeps its own keys; keys typed in the focused window go to the page.
  vnc_display_set_keyboard_grab(display_, FALSE);
  vnc_display_set_pointer_grab(display_, FALSE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(display_));

  // Connected before the stream is opened, so that no early signal is missed.
  g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);
  g_signal_connect(display_, "vnc-initialized", G_CALLBACK(OnInitialized), this);
  g_signal_connect(display_, "vnc-desktop-rename", G_CALLBACK(OnRename), this);
  g_signal_connect(display_, "vnc-error", G_CALLBACK(OnError), this);
  g_signal_connect(display_, "vnc-disconnected", G_CALLBACK(OnDisconnected), this);
  // The three authentication signals carry different second arguments; one handler serves them
  // because it never reads that argument.
  g_signal_connect(display_, "vnc-auth-credential", G_CALLBACK(OnAuthNeeded), this);
  g_signal_connect(display_, "vnc-auth-unsupported", G_CALLBACK(OnAuthNeeded), this);
  g_signal_connect(display_, "vnc-auth-failure", G_CALLBACK(OnAuthNeeded), this);
  g_signal_connect(display_, "vnc-server-cut-text", G_CALLBACK(OnServerCutText), this);
  clipboard_ = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  clipboardHandler_ =
      g_signal_connect(clipboard_, "owner-change", G_CALLBACK(OnClipboardOwnerChange), this);

  // On failure the window exists but has not been shown; the destructor removes it.
  if (!vnc_display_open_fd(display_, options_.fd)) {
    *error = "the display stream cannot be opened";
    return false;
  }
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(display_));
  return true;
}

// For a desktop named "Desk" on display 1 the title ends in "Desk (display 1)". A null or empty
// name leaves that part out, as before the server has given one.
void ViewerWindow::SetTitle(const char* desktopName) {
  std::string title = PRODUCT_TITLE;
  if (desktopName != nullptr && desktopName[0] != '\0') {
    title += " \u2014 ";
    title += desktopName;
  }
  if (options_.displayIndex != 0) title += " (display " + std::to_string(options_.displayIndex) + ")";
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

// Sizes the window once the desktop's size is known. With a 1920x1080 desktop and a work area of
// 1920x1040 the limits are 1728 and 936, so the window becomes 1728x936. Each side is capped on
// its own. If no monitor is found, the area stays the desktop's own size and the limit is 90% of
// that.
void ViewerWindow::OnInitialized(VncDisplay* display, ViewerWindow* self) {
  self->initialized_ = true;
  self->SetTitle(vnc_display_get_name(display));
  int width = vnc_display_get_width(display);
  int height = vnc_display_get_height(display);
  GdkRectangle area = {0, 0, width, height};
  GdkDisplay* desktop = gtk_widget_get_display(self->window_);
  if (GdkMonitor* monitor = gdk_display_get_primary_monitor(desktop)) {
    gdk_monitor_get_workarea(monitor, &area);
  } else if (GdkMonitor* first = gdk_display_get_monitor(desktop, 0)) {
    gdk_monitor_get_workarea(first, &area);
  }
  const int widest = static_cast<int>(area.width * MOST_OF_SCREEN);
  const int tallest = static_cast<int>(area.height * MOST_OF_SCREEN);
  if (width > widest || height > tallest) {
    width = std::min(width, widest);
    height = std::min(height, tallest);
  }
  if (width > 0 && height > 0) gtk_window_resize(GTK_WINDOW(self->window_), width, height);
}

void ViewerWindow::OnRename(VncDisplay* /*display*/, const char* name, ViewerWindow* self) {
  self->SetTitle(name);
}

// Keeps the first message only, for OnDisconnected to report if the display never ran.
void ViewerWindow::OnError(VncDisplay* /*display*/, const char* message, ViewerWindow* self) {
  // The disconnection that follows says what it meant.
  if (self->lastError_.empty() && message != nullptr) self->lastError_ = message;
}

void ViewerWindow::OnDisconnected(VncDisplay* /*display*/, ViewerWindow* self) {
  // Once the display ran, its stream ends when the session stops the display: no failure.
  if (self->initialized_) {
    self->Finish("");
    return;
  }
  self->failed_ = true;
  const std::string detail = self->lastError_.empty() ? "the stream ended" : self->lastError_;
  self->Finish("the display stream is not a VNC display this viewer can show (" + detail + ").");
}

// Replaces any earlier error and closes the stream without calling Finish, so that OnDisconnected
// prints this reason.
void ViewerWindow::OnAuthNeeded(VncDisplay* /*display*/, gpointer /*unused*/, ViewerWindow* self) {
  self->failed_ = true;
  self->lastError_ = "it asks for a password or a security type, which the session never does";
  vnc_display_close(self->display_);
}

void ViewerWindow::OnServerCutText(VncDisplay* /*display*/, const char* text, ViewerWindow* self) {
  if (text == nullptr) return;
  // Stored before the clipboard is set, because setting it changes the owner and the text may come
  // back through OnClipboardText, which compares against this.
  self->fromServer_ = text;
  gtk_clipboard_set_text(self->clipboard_, text, -1);
}

void ViewerWindow::OnClipboardOwnerChange(GtkClipboard* clipboard, GdkEvent* /*event*/,
                                          ViewerWindow* self) {
  // Our own copy of the page's text needs no trip back.
  if (gtk_clipboard_get_owner(clipboard) != nullptr) return;
  // The answer comes later through the main loop, so OnClipboardText has to check the state again.
  gtk_clipboard_request_text(clipboard, OnClipboardText, self);
}

void ViewerWindow::OnClipboardText(GtkClipboard* /*clipboard*/, const char* text, gpointer data) {
  auto* self = static_cast<ViewerWindow*>(data);
  // The text is null when the clipboard holds none. After OnDestroy display_ is null, and
  // finished_ keeps this from using it.
  if (text == nullptr || self->finished_ || !self->initialized_) return;
  if (self->fromServer_ == text) return;
  vnc_display_client_cut_text(self->display_, text);
}

// The display widget is a child and goes with the window, so both pointers are cleared to keep the
// destructor from touching them. failed_ is left alone, so closing the window by itself gives
// status 0.
void ViewerWindow::OnDestroy(GtkWidget* /*window*/, ViewerWindow* self) {
  self->window_ = nullptr;
  self->display_ = nullptr;
  self->Finish("");
}

void ViewerWindow::Finish(const std::string& why) {
  // Closing the window and losing the stream can both lead here; the first call decides what is
  // printed, and the loop is quit once.
  if (finished_) return;
  finished_ = true;
  if (!why.empty()) fprintf(stderr, "%s%s\n", Prefix().c_str(), why.c_str());
  gtk_main_quit();
}
