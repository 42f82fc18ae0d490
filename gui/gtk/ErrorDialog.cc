#include "gui/gtk/ErrorDialog.h"

#include <cctype>

namespace {

// The client's text when a repair or an upgrade replaced its files.
constexpr const char* UPDATED_MESSAGE = "The Brisolt client has been updated.";

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A message that is only "Error " and the code's name, as the client words the codes it has no
// sentence for.
bool IsBareCodeName(const std::string& message) {
  if (message.rfind("Error ", 0) != 0 || message.size() == 6) return false;
  for (size_t i = 6; i < message.size(); ++i) {
    const unsigned char c = message[i];
    if (!isupper(c) && !isdigit(c) && c != '_') return false;
  }
  return true;
}

// Sentences for the codes whose message is only their name.
std::string SentenceForCode(int code) {
  switch (code) {
    case 17:
      return "The client and the Brisolt system did not understand each other.";
    case 19:
      return "Logging in from this computer is not allowed.";
    case 20:
      return "Logging in is not allowed at this time.";
    default:
      return "The Brisolt system reported a problem.";
  }
}

// Message and detail read as one: a sentence the client split between them goes on where it
// stopped.
std::string Joined(const std::string& message, const std::string& detail) {
  if (message.empty()) return detail;
  if (detail.empty()) return message;
  return message + " " + detail;
}

}  // namespace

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

ErrorText HumaneError(const ErrorReport& report) {
  std::string message = Trimmed(report.message);
  const std::string detail = Trimmed(report.detail);
  ErrorText shown;
  if (report.errorCode != 0) {
    const std::string suffix = " (" + std::to_string(report.errorCode) + ")";
    if (message.size() > suffix.size() &&
        message.compare(message.size() - suffix.size(), suffix.size(), suffix) == 0) {
      message = Trimmed(message.substr(0, message.size() - suffix.size()));
      shown.codeLine = "Error code " + std::to_string(report.errorCode) + ".";
    } else if (IsBareCodeName(message)) {
      shown.codeLine =
          "Error code " + std::to_string(report.errorCode) + " (" + message.substr(6) + ").";
      message = SentenceForCode(report.errorCode);
    } else {
      shown.codeLine = "Error code " + std::to_string(report.errorCode) + ".";
    }
  }
  shown.text = Joined(message, detail);
  return shown;
}

bool IsUpdatedNotice(const ErrorReport& report) {
  return report.onlyQuit && Trimmed(report.message) == UPDATED_MESSAGE;
}

Dismiss OpenErrorDialog(const ErrorReport& report, std::function<void(LaunchResult)> done) {
  const bool updated = IsUpdatedNotice(report);
  GtkDialog* dialog = NewDialog(updated ? "Updated" : "Error");
  GtkBox* box = ContentBox(dialog);
  // The icon at the left of the text, as the desktop's message windows have it.
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 18);
  gtk_container_set_border_width(GTK_CONTAINER(row), 6);
  GtkWidget* icon = gtk_image_new_from_icon_name(updated ? "dialog-information" : "dialog-error",
                                                 GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_valign(icon, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  const ErrorText shown = HumaneError(report);
  GtkWidget* main = LiteralLabel(shown.text);
  gtk_widget_set_margin_end(main, 6);
  gtk_box_pack_start(GTK_BOX(texts), main, FALSE, FALSE, 0);
  if (!shown.codeLine.empty()) {
    GtkWidget* code = LiteralLabel(shown.codeLine);
    gtk_style_context_add_class(gtk_widget_get_style_context(code), "dim-label");
    gtk_box_pack_start(GTK_BOX(texts), code, FALSE, FALSE, 0);
  }
  const std::string environment = EnvironmentName(report.serverEnvironment);
  if (!environment.empty()) {
    gtk_box_pack_start(GTK_BOX(texts), LiteralLabel("Server: " + environment), FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);
  gtk_box_pack_start(box, row, TRUE, TRUE, 0);

  // A client whose files were replaced must start again: Restart answers as Quit did, and
  // the launcher starts it anew.
  if (updated) {
    gtk_dialog_add_button(dialog, "_Restart", LAUNCH_EXIT);
  } else {
    gtk_dialog_add_button(dialog, "_Quit", LAUNCH_EXIT);
    if (!report.onlyQuit) gtk_dialog_add_button(dialog, "_Try again", LAUNCH_STARTOVER);
  }
  const int defaultResponse = report.onlyQuit ? LAUNCH_EXIT : LAUNCH_STARTOVER;
  gtk_dialog_set_default_response(dialog, defaultResponse);
  HandleResponses(dialog, [done, onlyQuit = report.onlyQuit](int response) {
    done(response == LAUNCH_STARTOVER && !onlyQuit ? LAUNCH_STARTOVER : LAUNCH_EXIT);
    return true;
  });
  gtk_widget_show_all(GTK_WIDGET(dialog));
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(dialog, defaultResponse));
  return DismissByClosing(dialog);
}
