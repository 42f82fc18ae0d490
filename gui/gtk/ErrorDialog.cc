#include "gui/gtk/ErrorDialog.h"

std::string EnvironmentName(int serverEnvironment) {
  switch (serverEnvironment) {
    case 1:
      return "";
    case 2:
      return "development";
    case 3:
      return "quality assurance";
    case 4:
      return "staging";
    default:
      return "environment " + std::to_string(serverEnvironment);
  }
}

Dismiss OpenErrorDialog(const ErrorReport& report, std::function<void(LaunchResult)> done) {
  GtkDialog* dialog = NewDialog("Error");
  GtkBox* box = ContentBox(dialog);
  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
  gtk_box_pack_start(box, icon, FALSE, FALSE, 0);
  gtk_box_pack_start(box, LiteralLabel(report.message), FALSE, FALSE, 0);
  if (!report.detail.empty()) gtk_box_pack_start(box, LiteralLabel(report.detail), FALSE, FALSE, 0);
  const std::string environment = EnvironmentName(report.serverEnvironment);
  if (!environment.empty()) {
    gtk_box_pack_start(box, LiteralLabel("Server: " + environment), FALSE, FALSE, 0);
  }
  if (report.onlyQuit) {
    gtk_dialog_add_button(dialog, "_Quit", LAUNCH_EXIT);
    gtk_dialog_set_default_response(dialog, LAUNCH_EXIT);
  } else {
    gtk_dialog_add_button(dialog, "_Quit", LAUNCH_EXIT);
    gtk_dialog_add_button(dialog, "_Try again", LAUNCH_STARTOVER);
    gtk_dialog_set_default_response(dialog, LAUNCH_STARTOVER);
  }
  HandleResponses(dialog, [done, onlyQuit = report.onlyQuit](int response) {
    done(response == LAUNCH_STARTOVER && !onlyQuit ? LAUNCH_STARTOVER : LAUNCH_EXIT);
    return true;
  });
  gtk_widget_show_all(GTK_WIDGET(dialog));
  GtkWidget* defaultButton =
      gtk_dialog_get_widget_for_response(dialog, report.onlyQuit ? LAUNCH_EXIT : LAUNCH_STARTOVER);
  gtk_widget_grab_focus(defaultButton);
  return DismissByClosing(dialog);
}
