// The windows that only inform: the update notice and the information dialog.
#ifndef BQCLI_GUI_GTK_NOTICES_H_
#define BQCLI_GUI_GTK_NOTICES_H_

#include <functional>
#include <string>

#include "gui/gtk/DialogSupport.h"

struct UpdateNotice {
  std::string appName;
  std::string offeredVersion;
  std::string ownVersion;
  std::string notesPath;
  std::string downloadPage;
};

// Names both versions as a person knows them, shows the release notes as text (HTML read by a
// parser, never shown as source), and offers buttons that open the download page and the
// notes' own https page with the desktop's opener, and one that skips the offered release
// when its version is known. done is called when it closes, with true after that one.
Dismiss OpenUpdateNotice(const UpdateNotice& notice, std::function<void(bool skip)> done);

// Whether the offered version text names a release the person can skip: not empty, not "N/A".
bool CanSkipRelease(const std::string& offeredVersion);

// A title and a text with OK.
Dismiss OpenInfoDialog(const std::string& title, const std::string& text,
                       std::function<void()> done);

// The application's name without the channel the client appends ("Brisolt Client.eng").
std::string PersonAppName(const std::string& appName);

// At most maxBytes of the release notes file as valid UTF-8 text (never interpreted).
std::string ReadNotes(const std::string& path, size_t maxBytes);

#endif  // BQCLI_GUI_GTK_NOTICES_H_
