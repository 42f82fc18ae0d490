/*
 * Asks for a user name and a masked password and hands them to done as ProxyCredentials. OK starts
 * out insensitive, OnUserChanged keeps it in step with the user field, and the response handler
 * checks the name once more before it answers. A response other than OK yields an answer with
 * given false and both texts empty.
 */
#include "gui/gtk/ProxyWindow.h"

namespace {

// Only the user name counts; an empty password can be sent.
void OnUserChanged(GtkEditable* user, gpointer dialog) {
  const bool filled = gtk_entry_get_text_length(GTK_ENTRY(user)) > 0;
  gtk_dialog_set_response_sensitive(GTK_DIALOG(dialog), GTK_RESPONSE_OK, filled);
}

}  // namespace

Dismiss OpenProxyWindow(std::function<void(const ProxyCredentials&)> done) {
  GtkDialog* dialog = NewDialog("Proxy login");
  GtkBox* box = ContentBox(dialog);
  gtk_box_pack_start(box, gtk_label_new("The proxy server asks for a user name and password."),
                     FALSE, FALSE, 0);
  GtkWidget* user = gtk_entry_new();
  GtkWidget* password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(password), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_activates_default(GTK_ENTRY(user), TRUE);
  gtk_entry_set_activates_default(GTK_ENTRY(password), TRUE);
  gtk_box_pack_start(box, FieldLabel("_User name:", user), FALSE, FALSE, 0);
  gtk_box_pack_start(box, user, FALSE, FALSE, 0);
  gtk_box_pack_start(box, FieldLabel("_Password:", password), FALSE, FALSE, 0);
  gtk_box_pack_start(box, password, FALSE, FALSE, 0);
  gtk_dialog_add_button(dialog, "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(dialog, "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(dialog, GTK_RESPONSE_OK);
  // Set by hand, because "changed" is not emitted for a field that simply starts empty.
  gtk_dialog_set_response_sensitive(dialog, GTK_RESPONSE_OK, FALSE);
  g_signal_connect(user, "changed", G_CALLBACK(OnUserChanged), dialog);

  HandleResponses(dialog, [user, password, done](int response) {
    ProxyCredentials answer;
    if (response == GTK_RESPONSE_OK) {
      // Copied at once, since the returned text belongs to the entry and goes away with it.
      answer.user = gtk_entry_get_text(GTK_ENTRY(user));
      answer.password = gtk_entry_get_text(GTK_ENTRY(password));
      // Enter in the user field before a name is typed does not answer.
      if (answer.user.empty()) return false;
      answer.given = true;
    }
    done(answer);
    return true;
  });
  gtk_widget_show_all(GTK_WIDGET(dialog));
  gtk_widget_grab_focus(user);
  return DismissByClosing(dialog);
}
