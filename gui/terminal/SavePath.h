// The path rules of the terminal module's save and open dialogs (pure text operations).
#ifndef BQCLI_GUI_TERMINAL_SAVE_PATH_H_
#define BQCLI_GUI_TERMINAL_SAVE_PATH_H_

#include <functional>
#include <string>
#include <string_view>

// The file name offered for a name the far side suggests: only its last component (after the
// last "/" or "\"), with control characters replaced by "_". Empty, ".", "..", and names that
// begin with "." are refused: the name is then "download".
std::string SafeSaveName(std::string_view suggested);

// The XDG_DOWNLOAD_DIR entry of a user-dirs.dirs text (lines such as
// XDG_DOWNLOAD_DIR="$HOME/Downloads"), with a leading $HOME replaced by home; empty when the
// text has no usable entry (missing, or neither absolute nor under $HOME).
std::string DownloadDirFromUserDirs(std::string_view userDirsText, const std::string& home);

// Where downloads go: the first of these that is an existing directory by isDirectory: the
// XDG_DOWNLOAD_DIR environment value, the user-dirs.dirs entry, the home folder. "/" when
// none is.
std::string ChooseDownloadFolder(const std::string& environmentValue,
                                 const std::string& userDirsValue, const std::string& home,
                                 const std::function<bool(const std::string&)>& isDirectory);

// folder and name joined with one "/".
std::string JoinPath(const std::string& folder, std::string_view name);

// A path the user typed, made absolute: "~" and "~/..." start at home, an absolute path stays,
// anything else is taken relative to folder. Empty stays empty.
std::string ResolveTypedPath(std::string_view typed, const std::string& folder,
                             const std::string& home);

#endif  // BQCLI_GUI_TERMINAL_SAVE_PATH_H_
