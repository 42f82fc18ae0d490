/*
 * Builds two GTK dialogs, one announcing a newer release and one showing a text with OK, along
 * with the text helpers they need. Both take the same path: make the dialog, pack its content box,
 * add buttons, register a handler through HandleResponses, show the widgets, and return the
 * Dismiss that closes the window from outside. A handler returns true once it has called done, and
 * false when the person has not finished with the window. Release notes travel from the file
 * through ReadNotes and NotesText into a read-only view, and their web address comes separately
 * from ReleaseNotesLink.
 */
#include "gui/gtk/Notices.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <vector>

#include "gui/gtk/ReleaseNotes.h"
#include "gui/terminal/VisibleText.h"

namespace {

// GTK's predefined response ids are all negative, so positive ones cannot clash with
// GTK_RESPONSE_CLOSE or the id sent when the window is closed.
constexpr int RESPONSE_OPEN_PAGE = 10;
constexpr int RESPONSE_SKIP = 11;
// 262144 bytes; longer notes are cut there, which bounds both the memory used and the text the
// view has to lay out.
constexpr size_t MAX_NOTES_BYTES = 256 * 1024;
// The desktop's program that opens an address in the person's browser.
constexpr const char* DESKTOP_OPENER = "xdg-open";

// Hands the page to the desktop's opener program, found on PATH. GLib's spawn reaps the
// opener itself (it forks twice), so no child is left for bqcli's own reaper or as a zombie.
void OpenWithDesktopOpener(const std::string& page) {
  // The page is a build setting or an https address from the feed, checked as such, and it is
  // one argument: no shell.
  gchar* argv[] = {const_cast<gchar*>(DESKTOP_OPENER), const_cast<gchar*>(page.c_str()), nullptr};
  GError* error = nullptr;
  // A false result means the program could not be started, for instance because it is not on PATH.
  // The call does not wait, so how the opener fares afterwards is not seen here.
  if (!g_spawn_async(nullptr, argv, nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                 G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "Could not start %s: %s\n", DESKTOP_OPENER, error->message);
    g_clear_error(&error);
  }
}

}  // namespace

// A file that cannot be opened gives an empty text, which OpenUpdateNotice treats as having no
// notes.
std::string ReadNotes(const std::string& path, size_t maxBytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "";
  std::vector<char> bytes(maxBytes);
  // A file shorter than maxBytes, the usual case, sets the stream's fail bit here. That is no
  // error: gcount still gives the number of bytes read.
  file.read(bytes.data(), static_cast<std::streamsize>(maxBytes));
  const std::string raw(bytes.data(), static_cast<size_t>(file.gcount()));
  // The cut at maxBytes can fall inside a multi-byte character, and the file may not be UTF-8 at
  // all. GLib returns a new string with the invalid bytes replaced, to be freed with g_free.
  gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
  std::string text = valid;
  g_free(valid);
  return text;
}

std::string PersonAppName(const std::string& appName) {
  // The client names its build's channel after a dot ("Brisolt Client.eng"); a person knows
  // the name before it.
  const size_t dot = appName.rfind('.');
  // A leading dot has no name before it, so ".eng" is kept whole.
  if (dot == std::string::npos || dot == 0) return appName;
  for (size_t i = dot + 1; i < appName.size(); ++i) {
    // Only lower-case letters count as a channel: "Brisolt Client.eng" becomes "Brisolt Client",
    // while "Client 1.2" stays as it is because of the digit.
    if (!islower(static_cast<unsigned char>(appName[i]))) return appName;
  }
  return appName.substr(0, dot);
}

bool CanSkipRelease(const std::string& offeredVersion) {
  return !offeredVersion.empty() && offeredVersion != "N/A";
}

Dismiss OpenUpdateNotice(const UpdateNotice& notice, std::function<void(bool skip)> done) {
  GtkDialog* dialog = NewDialog("Update available");
  gtk_window_set_resizable(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_default_size(GTK_WINDOW(dialog), 520, 420);
  GtkBox* box = ContentBox(dialog);
  const auto versions = PersonVersions(notice.offeredVersion, notice.ownVersion);
  gtk_box_pack_start(
      box,
      LiteralLabel("A new version of " + PersonAppName(notice.appName) +
                   " is available: " + versions.first + " (this is " + versions.second + ")."),
      FALSE, FALSE, 0);
  const std::string notes = NotesText(ReadNotes(notice.notesPath, MAX_NOTES_BYTES));
  // Without notes the label and the scrolled view are left out, so no blank box is shown.
  if (!notes.empty()) {
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 6);
    gtk_text_view_set_right_margin(GTK_TEXT_VIEW(view), 6);
    // The text buffer accepts only valid UTF-8, which is why ReadNotes repairs the bytes first.
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), notes.c_str(), -1);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(scroll), view);
    gtk_box_pack_start(box, FieldLabel("Release _notes:", view), FALSE, FALSE, 0);
    gtk_box_pack_start(box, scroll, TRUE, TRUE, 0);
  }
  // The notes' own page, when the feed names one on https.
  const std::string link = ReleaseNotesLink(notice.notesPath);
  if (!link.empty()) {
    GtkWidget* online = gtk_button_new_with_mnemonic("_View release notes in the browser");
    gtk_widget_set_halign(online, GTK_ALIGN_END);
    // The handler runs long after this function has returned, so it gets its own heap copy of the
    // address. The closure's destroy function deletes that copy when the signal connection goes
    // away with the button.
    g_signal_connect_data(
        online, "clicked", G_CALLBACK(+[](GtkButton*, gpointer address) {
          OpenWithDesktopOpener(*static_cast<std::string*>(address));
        }),
        new std::string(link),
        [](gpointer address, GClosure*) { delete static_cast<std::string*>(address); },
        GConnectFlags(0));
    gtk_box_pack_start(box, online, FALSE, FALSE, 0);
  }
  if (CanSkipRelease(notice.offeredVersion)) {
    gtk_dialog_add_button(dialog, "_Skip This Version", RESPONSE_SKIP);
  }
  gtk_dialog_add_button(dialog, "_Close", GTK_RESPONSE_CLOSE);
  gtk_dialog_add_button(dialog, "_Open download page", RESPONSE_OPEN_PAGE);
  gtk_dialog_set_default_response(dialog, RESPONSE_OPEN_PAGE);
  // Copied because notice is only a reference and need not outlive this call, while the handler
  // does.
  const std::string page = notice.downloadPage;
  // Opening the page returns false without calling done, so the person can still skip or close
  // afterwards. Each other response ends the notice, and only the skip button passes true.
  HandleResponses(dialog, [page, done](int response) {
    if (response == RESPONSE_OPEN_PAGE) {
      OpenWithDesktopOpener(page);
      return false;
    }
    done(response == RESPONSE_SKIP);
    return true;
  });
  gtk_widget_show_all(GTK_WIDGET(dialog));
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(dialog, RESPONSE_OPEN_PAGE));
  return DismissByClosing(dialog);
}

Dismiss OpenInfoDialog(const std::string& title, const std::string& text,
                       std::function<void()> done) {
  // The title needs VisibleText here, while the text below gets it inside LiteralLabel.
  GtkDialog* dialog = NewDialog(VisibleText(title));
  GtkBox* box = ContentBox(dialog);
  // The information icon at the left of the text, as in the error window.
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 18);
  gtk_container_set_border_width(GTK_CONTAINER(row), 6);
  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-information", GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_valign(icon, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
  GtkWidget* label = LiteralLabel(text);
  gtk_widget_set_margin_end(label, 6);
  gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
  gtk_box_pack_start(box, row, TRUE, TRUE, 0);
  gtk_dialog_add_button(dialog, "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(dialog, GTK_RESPONSE_OK);
  // The response is ignored on purpose: OK, Escape and the close button all mean that the person
  // has seen the text.
  HandleResponses(dialog, [done](int) {
    done();
    return true;
  });
  gtk_widget_show_all(GTK_WIDGET(dialog));
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_OK));
  return DismissByClosing(dialog);
}
