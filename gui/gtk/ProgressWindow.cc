#include "gui/gtk/ProgressWindow.h"

#include <algorithm>

#include "gui/terminal/VisibleText.h"

std::string StatusLine(const std::string& text) {
  const size_t end = text.find_last_not_of("\r\n");
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

ProgressWindow* ProgressWindow::Open(const std::string& text, float fraction,
                                     const std::string& title,
                                     std::function<void(LaunchResult)> done) {
  auto* window = new ProgressWindow();
  window->dialog_ = NewDialog(title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window->dialog_), 420, -1);
  GtkBox* box = ContentBox(window->dialog_);
  window->label_ = LiteralLabel("");
  window->bar_ = gtk_progress_bar_new();
  gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(window->bar_), TRUE);
  gtk_box_pack_start(box, window->label_, FALSE, FALSE, 0);
  gtk_box_pack_start(box, window->bar_, FALSE, FALSE, 0);
  gtk_dialog_add_button(window->dialog_, "_Cancel", GTK_RESPONSE_CANCEL);
  window->Update(text, fraction);

  HandleResponses(window->dialog_, [window, done](int response) {
    done(response == RESPONSE_HIDDEN ? LAUNCH_SUCCESS : LAUNCH_EXIT);
    delete window;
    return true;
  });
  gtk_widget_show_all(GTK_WIDGET(window->dialog_));
  window->opened_ = true;
  window->Update(text, fraction);
  return window;
}

void ProgressWindow::Update(const std::string& text, float fraction) {
  gtk_label_set_text(GTK_LABEL(label_), VisibleText(StatusLine(text)).c_str());
  const double clamped = std::clamp(static_cast<double>(fraction), 0.0, 1.0);
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), clamped == clamped ? clamped : 0.0);
  if (!opened_) return;
  // The last step is the page itself: from then on the window would only cover it, and its
  // Cancel would end the session the person is looking at. It stays open but out of sight
  // until the client hides it; a step back (never seen so far) shows it again.
  const bool pageShown = clamped >= 1.0;
  if (pageShown && gtk_widget_get_visible(GTK_WIDGET(dialog_))) {
    gtk_widget_hide(GTK_WIDGET(dialog_));
  } else if (!pageShown && !gtk_widget_get_visible(GTK_WIDGET(dialog_))) {
    gtk_widget_show(GTK_WIDGET(dialog_));
  }
}

void ProgressWindow::Hide() { gtk_dialog_response(dialog_, RESPONSE_HIDDEN); }
