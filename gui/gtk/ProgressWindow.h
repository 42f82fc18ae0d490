// The progress window: the step text, a bar and Cancel.
#ifndef BQCLI_GUI_GTK_PROGRESS_WINDOW_H_
#define BQCLI_GUI_GTK_PROGRESS_WINDOW_H_

#include <functional>
#include <string>

#include "bq/ClientGui.h"
#include "gui/gtk/DialogSupport.h"

// The response with which HideProgress closes the window.
constexpr int RESPONSE_HIDDEN = 100;

class ProgressWindow {
 public:
  // Opens the window; done is called once: LAUNCH_SUCCESS when Hide closed it, LAUNCH_EXIT
  // when the person did (Cancel, Escape, the close button). The object is deleted then.
  static ProgressWindow* Open(const std::string& text, float fraction, const std::string& title,
                              std::function<void(LaunchResult)> done);

  // Shows the step; at the last step (fraction 1, the page shows) the window steps out of
  // sight while it stays open.
  void Update(const std::string& text, float fraction);
  void Hide();
  Dismiss Dismisser() const { return DismissByClosing(dialog_); }

 private:
  ProgressWindow() = default;

  GtkDialog* dialog_ = nullptr;
  GtkWidget* label_ = nullptr;
  GtkWidget* bar_ = nullptr;
  bool opened_ = false;  // shown once: from then on Update may hide and show it
};

// A status text without its line end.
std::string StatusLine(const std::string& text);

#endif  // BQCLI_GUI_GTK_PROGRESS_WINDOW_H_
