/*
 * Builds the login dialog and turns its buttons into one LoginAnswer. Saved names arrive as a
 * semicolon-separated field, are split into a list, and fill an editable combo box whose first
 * name is preset. Two optional callbacks decide whether the update and forget buttons exist;
 * neither button ends the dialog. Log in checks the fields first and keeps the dialog open with a
 * note if something is wrong, while the other endings pass on an answer without form data.
 */
#include "gui/gtk/LoginWindow.h"

#include <memory>

namespace {

// Shares one number space with the LAUNCH_ codes used as button responses below, so it must differ
// from each of them.
constexpr int RESPONSE_CHECK_UPDATES = 10;
// Counts bytes, not characters. GTK gives UTF-8, so 128 two-byte characters make 256 bytes and are
// refused.
constexpr size_t MAX_TEXT_BYTES = 255;

// Returns a copy, because the entry owns its text and changes it with the next edit.
std::string EntryText(GtkWidget* entry) { return gtk_entry_get_text(GTK_ENTRY(entry)); }

}  // namespace

// Skips empty parts: for "a;;b" the ends found are 1, 2 and 4, the middle part has no length, and
// the result is "a" and "b". An empty field gives an empty list.
std::vector<std::string> SplitSavedNames(const std::string& field) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= field.size()) {
    const size_t end = std::min(field.find(';', start), field.size());
    if (end > start) names.push_back(field.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

Dismiss OpenLoginWindow(const LoginForm& form, std::function<void()> onCheckUpdates,
                        std::function<void(const std::string& name)> onForget,
                        std::function<void(const LoginAnswer&)> done) {
  GtkDialog* dialog = NewDialog("Log in");
  GtkBox* box = ContentBox(dialog);

  GtkWidget* names = gtk_combo_box_text_new_with_entry();
  for (const std::string& name : form.savedNames) {
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(names), name.c_str());
  }
  GtkWidget* nameEntry = gtk_bin_get_child(GTK_BIN(names));
  gtk_entry_set_text(GTK_ENTRY(nameEntry),
                     form.savedNames.empty() ? "" : form.savedNames.front().c_str());
  // Enter in either text field triggers the default response, which is Log in.
  gtk_entry_set_activates_default(GTK_ENTRY(nameEntry), TRUE);
  gtk_entry_set_width_chars(GTK_ENTRY(nameEntry), 32);

  GtkWidget* invite = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(invite), form.inviteCode.c_str());
  gtk_entry_set_activates_default(GTK_ENTRY(invite), TRUE);

  GtkWidget* remember = gtk_check_button_new_with_mnemonic("_Remember my user name");
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(remember), form.remember);

  GtkWidget* note = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(note), 0.0f);

  gtk_box_pack_start(box, FieldLabel("_User name:", nameEntry), FALSE, FALSE, 0);
  if (onForget) {
    // The saved names beside the field, and the button that takes the one shown off the list.
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_pack_start(GTK_BOX(row), names, TRUE, TRUE, 0);
    GtkWidget* forget = gtk_button_new_with_mnemonic("_Forget");
    gtk_widget_set_tooltip_text(forget, "Take this name off the list of remembered names");
    gtk_box_pack_start(GTK_BOX(row), forget, FALSE, FALSE, 0);
    gtk_box_pack_start(box, row, FALSE, FALSE, 0);
    // Shared by the closures below so that a removal by one is seen by the other. Its order must
    // match the combo box rows, since one index is used for both.
    auto saved = std::make_shared<std::vector<std::string>>(form.savedNames);
    const auto update = [saved, nameEntry, forget] {
      const std::string shown = EntryText(nameEntry);
      bool known = false;
      // Exact match only: the button is enabled just while the field shows a name still on the
      // list.
      for (const std::string& name : *saved) known = known || name == shown;
      gtk_widget_set_sensitive(forget, known);
    };
    update();
    // The function lives on the heap because the signal outlasts this call; the destroy notifier
    // deletes it when the handler goes away. It holds plain widget pointers, which belong to the
    // same dialog.
    g_signal_connect_data(
        nameEntry, "changed", G_CALLBACK(+[](GtkEditable*, gpointer call) {
          (*static_cast<std::function<void()>*>(call))();
        }),
        new std::function<void()>(update),
        [](gpointer call, GClosure*) { delete static_cast<std::function<void()>*>(call); },
        GConnectFlags(0));
    const std::function<void()> forgetShown = [saved, names, nameEntry, onForget, update] {
      // Kept as a copy, since the field is emptied before onForget receives the name.
      const std::string shown = EntryText(nameEntry);
      for (size_t i = 0; i < saved->size(); ++i) {
        if ((*saved)[i] != shown) continue;
        // Erased before the field is cleared: clearing fires "changed", and the update it runs
        // must already see the shorter list.
        saved->erase(saved->begin() + static_cast<long>(i));
        gtk_combo_box_text_remove(GTK_COMBO_BOX_TEXT(names), static_cast<gint>(i));
        gtk_entry_set_text(GTK_ENTRY(nameEntry), "");
        onForget(shown);
        // One click removes one row, so a name saved twice needs two.
        break;
      }
      update();
      gtk_widget_grab_focus(nameEntry);
    };
    g_signal_connect_data(
        forget, "clicked", G_CALLBACK(+[](GtkButton*, gpointer call) {
          (*static_cast<std::function<void()>*>(call))();
        }),
        new std::function<void()>(forgetShown),
        [](gpointer call, GClosure*) { delete static_cast<std::function<void()>*>(call); },
        GConnectFlags(0));
  } else {
    gtk_box_pack_start(box, names, FALSE, FALSE, 0);
  }
  gtk_box_pack_start(box, FieldLabel("_Invite code (optional):", invite), FALSE, FALSE, 0);
  gtk_box_pack_start(box, invite, FALSE, FALSE, 0);
  gtk_box_pack_start(box, remember, FALSE, FALSE, 0);
  gtk_box_pack_start(box, note, FALSE, FALSE, 0);

  // With an empty onCheckUpdates the button is missing, so the handler below does not come to call
  // an empty function.
  if (onCheckUpdates) gtk_dialog_add_button(dialog, "Check for up_dates", RESPONSE_CHECK_UPDATES);
  gtk_dialog_add_button(dialog, "_Start over", LAUNCH_STARTOVER);
  gtk_dialog_add_button(dialog, "_Quit", LAUNCH_EXIT);
  gtk_dialog_add_button(dialog, "_Log in", LAUNCH_SUCCESS);
  gtk_dialog_set_default_response(dialog, LAUNCH_SUCCESS);

  // Returns true only after done has been called. The update check and a failed input check return
  // false, leaving the person's entries in place.
  HandleResponses(dialog, [=](int response) {
    if (response == RESPONSE_CHECK_UPDATES) {
      onCheckUpdates();
      return false;
    }
    // Quitting or closing the window sends this default answer unchanged; only Log in fills the
    // form.
    LoginAnswer answer;
    if (response == LAUNCH_SUCCESS) {
      answer.form.userName = EntryText(nameEntry);
      answer.form.inviteCode = EntryText(invite);
      answer.form.remember = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(remember));
      const char* problem = nullptr;
      // Later checks overwrite earlier ones, so an empty user name together with an overlong
      // invite code shows the message about the code.
      if (answer.form.userName.empty()) problem = "Type your user name.";
      if (answer.form.userName.size() > MAX_TEXT_BYTES) problem = "The user name is too long.";
      if (answer.form.inviteCode.size() > MAX_TEXT_BYTES) problem = "The invite code is too long.";
      if (problem != nullptr) {
        gtk_label_set_text(GTK_LABEL(note), problem);
        gtk_widget_grab_focus(nameEntry);
        return false;
      }
      answer.result = LAUNCH_SUCCESS;
    } else if (response == LAUNCH_STARTOVER) {
      answer.result = LAUNCH_STARTOVER;
    }
    done(answer);
    return true;
  });
  gtk_widget_show_all(GTK_WIDGET(dialog));
  gtk_widget_grab_focus(nameEntry);
  return DismissByClosing(dialog);
}
