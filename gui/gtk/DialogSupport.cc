/*
 * Routes a dialog's responses to one handler and builds the widgets the windows share. Closing the
 * window and calling its Dismiss both become GTK_RESPONSE_DELETE_EVENT, so they take the same path
 * through OnResponse as a button, and the handler's return value decides whether the window goes.
 */
#include "gui/gtk/DialogSupport.h"

#include "gui/terminal/VisibleText.h"

namespace {

using ResponseHandler = std::function<bool(int)>;

void OnResponse(GtkDialog* dialog, gint response, gpointer data) {
  // The handler runs while the widgets still exist and may read them; false keeps the dialog open
  // for another response.
  if ((*static_cast<ResponseHandler*>(data))(response)) gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The close button answers like Escape; the window is destroyed by the response handler, not
// by GTK's own default.
gboolean OnDelete(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_DELETE_EVENT);
  return TRUE;
}

}  // namespace

void HandleResponses(GtkDialog* dialog, std::function<bool(int)> onResponse) {
  // The handler must outlive this call, so it is kept on the heap and deleted when the signal
  // connection ends, at the latest with the dialog.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(OnResponse), new ResponseHandler(std::move(onResponse)),
      [](gpointer data, GClosure*) { delete static_cast<ResponseHandler*>(data); },
      GConnectFlags(0));
  g_signal_connect(dialog, "delete-event", G_CALLBACK(OnDelete), nullptr);
}

// Holds a plain pointer, so it must not be called once the dialog is destroyed.
Dismiss DismissByClosing(GtkDialog* dialog) {
  return [dialog] { gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT); };
}

std::string WindowTitle(const std::string& what) { return what + " - " + PRODUCT_NAME; }

GtkDialog* NewDialog(const std::string& what) {
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), WindowTitle(what).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  return GTK_DIALOG(dialog);
}

GtkWidget* LiteralLabel(const std::string& text) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_text(GTK_LABEL(label), VisibleText(text).c_str());
  gtk_label_set_use_markup(GTK_LABEL(label), FALSE);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  // Comes after set_selectable, which makes the label focusable: the mouse can still select the
  // text, but Tab passes it by.
  gtk_widget_set_can_focus(label, FALSE);
  return label;
}

GtkWidget* FieldLabel(const char* mnemonicText, GtkWidget* field) {
  GtkWidget* label = gtk_label_new_with_mnemonic(mnemonicText);
  // Without this link the underlined letter would have no field to focus.
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), field);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  return label;
}

GtkBox* ContentBox(GtkDialog* dialog) {
  GtkWidget* area = gtk_dialog_get_content_area(dialog);
  gtk_container_set_border_width(GTK_CONTAINER(area), 12);
  gtk_box_set_spacing(GTK_BOX(area), 8);
  return GTK_BOX(area);
}
