// The release the person asked not to be told about again, kept in their config folder so that
// the update notice stops coming at every start for a release they have decided to pass over.
#ifndef BQCLI_GUI_GTK_SKIPPED_RELEASE_H_
#define BQCLI_GUI_GTK_SKIPPED_RELEASE_H_

#include <string>

// "update-notice" in the bqcli folder of the person's config folder ($XDG_CONFIG_HOME, else
// ~/.config, as GLib finds it).
std::string SkippedReleaseFile();

// The skipped release's version text as the feed gave it; empty when none is kept or the file
// cannot be read.
std::string LoadSkippedRelease(const std::string& file);

// Keeps version as the skipped release: the folder is made (0700) when missing, the file
// written whole (mode 0600) and renamed into place. False, with the reason in *error, when it
// cannot be written.
bool SaveSkippedRelease(const std::string& file, const std::string& version, std::string* error);

#endif  // BQCLI_GUI_GTK_SKIPPED_RELEASE_H_
