// The save and open dialogs for the remote browser's files (the desktop's own file chooser).
#ifndef BQCLI_GUI_GTK_FILE_DIALOGS_H_
#define BQCLI_GUI_GTK_FILE_DIALOGS_H_

#include <functional>
#include <string>

#include "gui/gtk/DialogSupport.h"

// path is empty when the person cancelled.
using FileAnswer = std::function<void(const std::string& path)>;

// Offers the suggested name confined to one safe file name in the download folder; replacing
// an existing file needs the person's confirmation.
Dismiss OpenSaveDialog(const std::string& suggestedName, FileAnswer done);

// typeFilter patterns ("*.pdf;*.txt") are offered as a filter beside "All files".
Dismiss OpenOpenDialog(const std::string& typeFilter, FileAnswer done);

// The name a type filter ("*.pdf;*.txt") is offered under: the kinds of file it takes, as the
// desktop names them, and its patterns ("PDF document or Plain text document (*.pdf, *.txt)").
std::string FilterName(const std::string& typeFilter);

#endif  // BQCLI_GUI_GTK_FILE_DIALOGS_H_
