/*
 * Shows the desktop's native save and open choosers and reports the picked path through a
 * callback. Both openers configure a chooser and hand it to RunChooser, which shows it and returns
 * at once with a function that dismisses it. The response handler and that function share one
 * holder of the callback, and whichever comes first empties it. An empty path stands for a cancel,
 * a dismissal or a chooser that gave no file name.
 */
#include "gui/gtk/FileDialogs.h"

#include <cctype>
#include <memory>
#include <sstream>
#include <vector>

#include "gui/terminal/SavePath.h"
#include "gui/terminal/UserFolders.h"
#include "gui/terminal/VisibleText.h"

namespace {

using AnswerHolder = std::shared_ptr<FileAnswer>;

// Answers once, then forgets done: a dismissed chooser may still report its own response.
void Answer(const AnswerHolder& holder, const std::string& path) {
  if (!*holder) return;
  // The holder is emptied before done runs, so a response or dismissal that done sets off in turn
  // finds it null and returns.
  FileAnswer done = std::move(*holder);
  *holder = nullptr;
  done(path);
}

Dismiss RunChooser(GtkFileChooserNative* chooser, FileAnswer done) {
  auto holder = std::make_shared<FileAnswer>(std::move(done));
  struct Context {
    AnswerHolder holder;
  };
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        std::string path;
        if (response == GTK_RESPONSE_ACCEPT) {
          // A null file name leaves path empty, which the receiver takes as a cancel. GTK hands
          // over ownership of the string, so it is copied and then freed.
          if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            path = file;
            g_free(file);
          }
        }
        Answer(static_cast<Context*>(data)->holder, path);
        g_object_unref(dialog);
      }),
      new Context{holder}, [](gpointer data, GClosure*) { delete static_cast<Context*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return [chooser, holder] {
    // A null holder means the response handler has already answered and dropped the chooser's
    // reference, so the pointer must not be touched here.
    if (!*holder) return;
    Answer(holder, "");
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser));
    g_object_unref(chooser);
  };
}

}  // namespace

// Gives each pattern a kind, drops repeated kinds, then joins them. With no description for xyz,
// "*.xyz;data*" becomes "XYZ file or files named data*", and the result is "XYZ file or files
// named data* (*.xyz, data*)".
std::string FilterName(const std::string& typeFilter) {
  std::vector<std::string> kinds;
  std::vector<std::string> patterns;
  std::istringstream parts(typeFilter);
  for (std::string pattern; std::getline(parts, pattern, ';');) {
    if (pattern.empty()) continue;
    patterns.push_back(pattern);
    // "*.pdf": the desktop's own name for the type its files have ("PDF document").
    std::string kind;
    // Only a plain extension can be looked up as a type. "*.pdf" is guessed from the made-up name
    // "file.pdf", while "*.*" or "data*" has no single extension and is named by its pattern.
    if (pattern.rfind("*.", 0) == 0 && pattern.size() > 2 &&
        pattern.find_first_of("*?[", 2) == std::string::npos) {
      gboolean uncertain = FALSE;
      gchar* type =
          g_content_type_guess(("file" + pattern.substr(1)).c_str(), nullptr, 0, &uncertain);
      if (type != nullptr && !uncertain && !g_content_type_is_unknown(type)) {
        gchar* description = g_content_type_get_description(type);
        if (description != nullptr) kind = description;
        g_free(description);
      }
      g_free(type);
      if (kind.empty()) {
        std::string extension = pattern.substr(2);
        for (char& c : extension) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        kind = extension + " file";
      }
    } else {
      kind = "files named " + pattern;
    }
    bool seen = false;
    // Patterns such as "*.jpg;*.jpeg" can share one description, which is then named once while
    // both patterns stay in the brackets.
    for (const std::string& known : kinds) seen = seen || known == kind;
    if (!seen) kinds.push_back(kind);
  }
  // An empty filter or one of bare semicolons gives no kinds. Returning here also keeps name[0]
  // below from touching an empty string.
  if (kinds.empty()) return typeFilter;
  std::string name;
  for (size_t i = 0; i < kinds.size(); ++i) {
    // The last kind is joined with " or " and the earlier ones with commas: three kinds read "A, B
    // or C".
    if (i > 0) name += i + 1 == kinds.size() ? " or " : ", ";
    name += kinds[i];
  }
  std::string shown;
  for (const std::string& pattern : patterns) shown += (shown.empty() ? "" : ", ") + pattern;
  name[0] = static_cast<char>(toupper(static_cast<unsigned char>(name[0])));
  return name + " (" + shown + ")";
}

Dismiss OpenSaveDialog(const std::string& suggestedName, FileAnswer done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      WindowTitle("Save file").c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  gtk_file_chooser_set_current_folder(files, DownloadFolder(HomeFolder()).c_str());
  gtk_file_chooser_set_current_name(files, SafeSaveName(suggestedName).c_str());
  return RunChooser(chooser, std::move(done));
}

Dismiss OpenOpenDialog(const std::string& typeFilter, FileAnswer done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      WindowTitle("Open file").c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_current_folder(files, DownloadFolder(HomeFolder()).c_str());
  if (!typeFilter.empty()) {
    GtkFileFilter* wanted = gtk_file_filter_new();
    gtk_file_filter_set_name(wanted, VisibleText(FilterName(typeFilter)).c_str());
    std::istringstream patterns(typeFilter);
    std::string pattern;
    while (std::getline(patterns, pattern, ';')) {
      // The patterns go in as given, since they do the matching; only the label passes through
      // FilterName and VisibleText.
      if (!pattern.empty()) gtk_file_filter_add_pattern(wanted, pattern.c_str());
    }
    gtk_file_chooser_add_filter(files, wanted);
  }
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "All files");
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(files, all);
  return RunChooser(chooser, std::move(done));
}
