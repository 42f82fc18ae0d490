// The user names the person asked the client to remember, kept in the person's config folder.
#ifndef BQCLI_LAUNCHER_USER_NAME_STORE_H_
#define BQCLI_LAUNCHER_USER_NAME_STORE_H_

#include <string>

// One file, "usernames" in folder, one name per line, newest first. The folder is created with
// mode 0700, the file is written whole to a temporary sibling with mode 0600, synced and
// renamed into place, so a reader sees the old list or the new one, never a part. Names that
// would break the file (empty, or holding a line end or a ";") are never written. Load and Save
// may be called from any thread; each call opens the file afresh.
class UserNameStore {
 public:
  explicit UserNameStore(std::string folder);

  // The folder of the person's config: $XDG_CONFIG_HOME/bqcli when that is an absolute path,
  // else $HOME/.config/bqcli; empty when neither is known.
  static std::string DefaultFolder();

  // The saved names as the login window takes them ("newest;older"); empty when there is no
  // file or it cannot be read.
  std::string Load() const;
  // Replaces the saved names with list ("a;b"); an empty list removes the file. False (after
  // an ERROR line naming the file and the reason) when it cannot be written.
  bool Save(const std::string& list) const;

  const std::string& path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
};

#endif  // BQCLI_LAUNCHER_USER_NAME_STORE_H_
