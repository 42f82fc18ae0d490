/*
 * Checks nicknames and edits the saved list as plain text, without touching a file, until Update
 * joins the two halves: it loads the list, passes it to change and stores the result. Remember and
 * Forget both split the list with Names and put it together with Join.
 */
#include "launcher/UserNames.h"

#include <mutex>
#include <vector>

#include "launcher/UserNameStore.h"

namespace {

constexpr size_t MIN_NICKNAME_BYTES = 3;
constexpr size_t MAX_NICKNAME_BYTES = 160;
constexpr size_t OTHER_NAMES_KEPT = 4;
// In the order the error detail lists them.
constexpr char REFUSED[] = "\"%'()/;<>[]\\`{}|";

// The names of list up to its first empty one.
std::vector<std::string> Names(const std::string& list) {
  std::vector<std::string> names;
  size_t start = 0;
  // start may equal the size: for "a;" the second round finds an empty name at the end and stops.
  // After a last name without ";", start is size + 1 and the loop ends.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end == start) break;
    names.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::string Join(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    if (!list.empty()) list += ';';
    list += name;
  }
  return list;
}

}  // namespace

bool NicknameValid(const std::string& name) {
  return name.size() >= MIN_NICKNAME_BYTES && name.size() <= MAX_NICKNAME_BYTES &&
         name.find_first_of(REFUSED) == std::string::npos;
}

std::string NicknameRuleDetail() {
  return std::string("characters and may not contain any of: ") + REFUSED;
}

std::string RememberUserName(const std::string& list, const std::string& name) {
  std::vector<std::string> kept{name};
  for (const std::string& old : Names(list)) {
    // kept already holds name itself, so more than 4 entries means name and four others.
    if (kept.size() > OTHER_NAMES_KEPT) break;
    if (old != name) kept.push_back(old);
  }
  return Join(kept);
}

std::string ForgetUserName(const std::string& list, const std::string& name) {
  std::vector<std::string> kept;
  for (const std::string& old : Names(list)) {
    if (old != name) kept.push_back(old);
  }
  return Join(kept);
}

std::string SavedUserNames::Load() { return UserNameStore(UserNameStore::DefaultFolder()).Load(); }

void SavedUserNames::Update(const std::function<std::string(const std::string&)>& change) {
  static std::mutex updateMutex;  // one read-change-write at a time in this process
  std::lock_guard<std::mutex> lock(updateMutex);
  const UserNameStore store(UserNameStore::DefaultFolder());
  const std::string before = store.Load();
  // change runs with the mutex held, so it must not call Update itself: std::mutex cannot be
  // locked twice by one thread.
  const std::string after = change(before);
  // An unchanged list causes no write.
  if (after != before) store.Save(after);
}
