// The person's home and download folders, where the file dialogs of every module start.
#ifndef BQCLI_GUI_TERMINAL_USER_FOLDERS_H_
#define BQCLI_GUI_TERMINAL_USER_FOLDERS_H_

#include <string>

// HOME, else the password database's entry, else "/".
std::string HomeFolder();

// XDG_DOWNLOAD_DIR, then the XDG_DOWNLOAD_DIR entry of user-dirs.dirs (under XDG_CONFIG_HOME,
// default home/.config), then home; the first that is a folder.
std::string DownloadFolder(const std::string& home);

#endif  // BQCLI_GUI_TERMINAL_USER_FOLDERS_H_
