#include "gui/gtk/FileDialogs.h"

#include <memory>
#include <sstream>

#include "gui/terminal/SavePath.h"
#include "gui/terminal/UserFolders.h"
#include "gui/terminal/VisibleText.h"

namespace {

using AnswerHolder = std::shared_ptr<FileAnswer>;

// Answers once, then forgets done: a dismissed chooser may still report its own response.
void Answer(const AnswerHolder& holder, const std::string& path) {
  if (!*holder) return;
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
    if (!*holder) return;
    Answer(holder, "");
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser));
    g_object_unref(chooser);
  };
}

}  // namespace

Dismiss OpenSaveDialog(const std::string& suggestedName, FileAnswer done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Save file", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  gtk_file_chooser_set_current_folder(files, DownloadFolder(HomeFolder()).c_str());
  gtk_file_chooser_set_current_name(files, SafeSaveName(suggestedName).c_str());
  return RunChooser(chooser, std::move(done));
}

Dismiss OpenOpenDialog(const std::string& typeFilter, FileAnswer done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Open file", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_current_folder(files, DownloadFolder(HomeFolder()).c_str());
  if (!typeFilter.empty()) {
    GtkFileFilter* wanted = gtk_file_filter_new();
    gtk_file_filter_set_name(wanted, VisibleText(typeFilter).c_str());
    std::istringstream patterns(typeFilter);
    std::string pattern;
    while (std::getline(patterns, pattern, ';')) {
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
