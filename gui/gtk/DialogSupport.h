// Small pieces every window of the GTK module uses. Everything here runs on the GTK thread.
#ifndef BQCLI_GUI_GTK_DIALOG_SUPPORT_H_
#define BQCLI_GUI_GTK_DIALOG_SUPPORT_H_

#include <gtk/gtk.h>

#include <functional>
#include <string>

// How a window that is still open is closed when the module deactivates: it answers as if the
// person had closed it.
using Dismiss = std::function<void()>;

// Calls onResponse for every response of dialog (Escape and the window's close button give
// GTK_RESPONSE_DELETE_EVENT); when it returns true the dialog is destroyed.
void HandleResponses(GtkDialog* dialog, std::function<bool(int response)> onResponse);

// The Dismiss of a dialog handled by HandleResponses.
Dismiss DismissByClosing(GtkDialog* dialog);

// The product's name, which every window's title carries.
constexpr const char* PRODUCT_NAME = "Brisolt";

// A window's title as the desktop shows it: what the window is for, then the product
// ("Log in - Brisolt").
std::string WindowTitle(const std::string& what);

// A new modal-looking dialog titled WindowTitle(what); buttons are added by the caller.
GtkDialog* NewDialog(const std::string& what);

// A label that shows text from outside exactly as text: never markup, with control
// characters, bytes that are not UTF-8 and bidirectional overrides written as \xNN.
GtkWidget* LiteralLabel(const std::string& text);

// A label for a field, with a mnemonic that focuses it.
GtkWidget* FieldLabel(const char* mnemonicText, GtkWidget* field);

// The dialog's content area with a border, for the window's own widgets.
GtkBox* ContentBox(GtkDialog* dialog);

#endif  // BQCLI_GUI_GTK_DIALOG_SUPPORT_H_
