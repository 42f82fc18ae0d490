/*
 * Builds the two one-time-code dialogs without blocking: each opener shows its window and returns
 * a Dismiss at once, and the answer comes later through done, called from the response handler. An
 * answer starts as LAUNCH_EXIT and changes only when a response asks for something else. In the
 * choice window, a list made while the radio buttons are built maps the active button back to a
 * kind and a device.
 */
#include "gui/gtk/CodeWindows.h"

#include <memory>

namespace {

// Ties a radio button to the answer it stands for. The dialog owns the button, so the pointer is
// good only until the dialog is destroyed.
struct Option {
  int oobType;
  std::string device;
  GtkWidget* button;
};

// Adds a heading and one radio button per device. The caller passes the same group and options for
// each kind, so that voice and text devices exclude each other; two voice devices and one text
// device give options of types 1, 1, 2.
void AddGroup(GtkBox* box, const char* heading, int oobType,
              const std::vector<std::string>& devices, GSList** group,
              std::vector<Option>* options) {
  GtkWidget* title = gtk_label_new(heading);
  gtk_label_set_xalign(GTK_LABEL(title), 0.0f);
  gtk_box_pack_start(box, title, FALSE, FALSE, 0);
  if (devices.empty()) {
    // Offered without a device to send to: nothing to choose under the heading.
    GtkWidget* none = gtk_label_new("No device is known for this.");
    gtk_label_set_xalign(GTK_LABEL(none), 0.0f);
    gtk_widget_set_margin_start(none, 12);
    gtk_style_context_add_class(gtk_widget_get_style_context(none), "dim-label");
    gtk_box_pack_start(box, none, FALSE, FALSE, 0);
  }
  for (const std::string& device : devices) {
    // A null group starts a new one, and GTK makes its first button active, which is how the first
    // choice comes selected. The group is fetched again after each button because the head of its
    // list changes.
    GtkWidget* button = gtk_radio_button_new(*group);
    gtk_container_add(GTK_CONTAINER(button), LiteralLabel(device));
    *group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(button));
    gtk_widget_set_margin_start(button, 12);
    gtk_box_pack_start(box, button, FALSE, FALSE, 0);
    options->push_back({oobType, device, button});
  }
}

}  // namespace

Dismiss OpenCodeChoiceWindow(const CodeOffers& offers,
                             std::function<void(const CodeChoice&)> done) {
  GtkDialog* dialog = NewDialog("One-time code");
  GtkBox* box = ContentBox(dialog);
  GtkWidget* intro = gtk_label_new("Where should the one-time code be sent?");
  gtk_label_set_xalign(GTK_LABEL(intro), 0.0f);
  gtk_box_pack_start(box, intro, FALSE, FALSE, 0);

  // Shared with the response handler, which reads it after this function has returned.
  auto options = std::make_shared<std::vector<Option>>();
  GSList* group = nullptr;
  if (offers.voice) AddGroup(box, "Voice call", 1, offers.voiceDevices, &group, options.get());
  if (offers.sms) AddGroup(box, "Text message", 2, offers.smsDevices, &group, options.get());
  if (offers.app) {
    // Set out like the other kinds: its heading, then its one choice under it. The client
    // is not told which phone holds the app.
    GtkWidget* title = gtk_label_new("Phone application");
    gtk_label_set_xalign(GTK_LABEL(title), 0.0f);
    gtk_box_pack_start(box, title, FALSE, FALSE, 0);
    // Joins the group the devices left behind, or starts it, and so is selected, when no device
    // was listed.
    GtkWidget* button = gtk_radio_button_new_with_mnemonic(group, "The Brisolt _app on your phone");
    group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(button));
    gtk_widget_set_margin_start(button, 12);
    gtk_box_pack_start(box, button, FALSE, FALSE, 0);
    options->push_back({3, "", button});
  }
  if (options->empty()) {
    gtk_box_pack_start(box, gtk_label_new("No way of sending a code is offered."), FALSE, FALSE, 0);
  }
  gtk_dialog_add_button(dialog, "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(dialog, "_Send code", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(dialog, GTK_RESPONSE_OK);
  // A kind can be offered and still add no option, as voice does with an empty device list.
  // Sending is then disabled and the window can only be cancelled or closed.
  gtk_dialog_set_response_sensitive(dialog, GTK_RESPONSE_OK, !options->empty());

  HandleResponses(dialog, [options, done](int response) {
    CodeChoice choice;
    if (response == GTK_RESPONSE_OK) {
      // At most one button of the group is active, so at most one option is taken.
      for (const Option& option : *options) {
        if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(option.button))) {
          choice = {LAUNCH_SUCCESS, option.oobType, option.device};
        }
      }
    }
    done(choice);
    return true;
  });
  gtk_widget_show_all(GTK_WIDGET(dialog));
  // The check is needed because front() is undefined on an empty vector.
  if (!options->empty()) gtk_widget_grab_focus(options->front().button);
  return DismissByClosing(dialog);
}

Dismiss OpenCodeEntryWindow(bool retry, const std::string& deviceName,
                            std::function<void(const CodeEntry&)> done) {
  GtkDialog* dialog = NewDialog("One-time code");
  GtkBox* box = ContentBox(dialog);
  if (retry) {
    gtk_box_pack_start(box, gtk_label_new("That code was not accepted. Please try again."), FALSE,
                       FALSE, 0);
  }
  if (!deviceName.empty()) {
    gtk_box_pack_start(box, LiteralLabel("The code was sent to " + deviceName + "."), FALSE, FALSE,
                       0);
  }
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PIN);
  // This limit counts characters, while the handler checks bytes: 200 two-byte letters fit here
  // but make 400 bytes, which the handler turns into a resend.
  gtk_entry_set_max_length(GTK_ENTRY(entry), 255);
  // Enter in the field presses the default button, which is OK.
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_box_pack_start(box, FieldLabel("_Code:", entry), FALSE, FALSE, 0);
  gtk_box_pack_start(box, entry, FALSE, FALSE, 0);
  gtk_dialog_add_button(dialog, "_Resend", LAUNCH_RESENDOOB);
  gtk_dialog_add_button(dialog, "_Cancel", LAUNCH_EXIT);
  gtk_dialog_add_button(dialog, "_OK", LAUNCH_SUCCESS);
  gtk_dialog_set_default_response(dialog, LAUNCH_SUCCESS);

  HandleResponses(dialog, [entry, done](int response) {
    CodeEntry answer;
    // Copied, because the entry owns the returned text and goes away with the dialog.
    const std::string code = gtk_entry_get_text(GTK_ENTRY(entry));
    if (response == LAUNCH_SUCCESS) {
      // An empty code asks for a new one, as the terminal's prompt does.
      answer.result = code.empty() || code.size() > 255 ? LAUNCH_RESENDOOB : LAUNCH_SUCCESS;
      // Only a success carries the code; a resend leaves it empty.
      if (answer.result == LAUNCH_SUCCESS) answer.code = code;
    } else if (response == LAUNCH_RESENDOOB) {
      answer.result = LAUNCH_RESENDOOB;
    }
    done(answer);
    return true;
  });
  gtk_widget_show_all(GTK_WIDGET(dialog));
  gtk_widget_grab_focus(entry);
  return DismissByClosing(dialog);
}
