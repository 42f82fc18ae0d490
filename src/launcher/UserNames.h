// The user name of a login: the nickname check and the list of saved user names.
#ifndef BQCLI_LAUNCHER_USER_NAMES_H_
#define BQCLI_LAUNCHER_USER_NAMES_H_

#include <functional>
#include <string>

// True when name is 3 to 160 bytes long and holds none of the characters the service refuses.
bool NicknameValid(const std::string& name);
// The detail of the "Bad username." error: which characters are refused.
std::string NicknameRuleDetail();

// The saved names are one text, newest first, separated by ";". Remember puts name first and
// keeps at most 4 other names; Forget drops name. An empty entry ends the old list.
std::string RememberUserName(const std::string& list, const std::string& name);
std::string ForgetUserName(const std::string& list, const std::string& name);

// The saved names of this person, in UserNameStore's default folder: Load gives the list,
// Update replaces it with what change makes of it. Update runs one at a time (the login on the
// main thread, a forget asked for by the GUI module on one of its threads).
struct SavedUserNames {
  static std::string Load();
  static void Update(const std::function<std::string(const std::string& list)>& change);
};

#endif  // BQCLI_LAUNCHER_USER_NAMES_H_
