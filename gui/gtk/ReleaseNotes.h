// What the update notice shows: the release notes as text, their address on the web, and the
// versions as the person knows them.
#ifndef BQCLI_GUI_GTK_RELEASE_NOTES_H_
#define BQCLI_GUI_GTK_RELEASE_NOTES_H_

#include <string>
#include <utility>

// The notes as plain text. Notes written in HTML are read with libxml2's HTML parser (never
// fetching anything): the text of the page, with a line break after each block, list items
// marked "• ", and scripts, styles and the head left out. Other notes are returned as they are.
std::string NotesText(const std::string& notes);

// The https address of the release notes, read from the update feed the client saved beside
// the notes file ("notes" beside "rss", ".notes" beside ".rss"); empty when there is none, the
// feed cannot be read, or the address is not https.
std::string ReleaseNotesLink(const std::string& notesPath);

// The offered and the own version as a person reads them: the release ("1.1.4"), with the
// build number only when the releases are the same. Each text is read as the client reads
// versions (four numbers separated by "." or "-"); one that cannot be read is kept as it is.
std::pair<std::string, std::string> PersonVersions(const std::string& offered,
                                                   const std::string& own);

#endif  // BQCLI_GUI_GTK_RELEASE_NOTES_H_
