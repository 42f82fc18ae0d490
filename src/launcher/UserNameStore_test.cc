/*
 * Runs the store against real folders and files, checking contents and permission bits through the
 * file system as well as through Load. Each test with files has a TempDir of its own. The last
 * test changes the process environment, so it saves the two variables first and puts them back at
 * the end.
 */
#include "launcher/UserNameStore.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "net/testing/TempDir.h"

namespace {

namespace fs = std::filesystem;

std::string Contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Keeps just the permission bits, dropping the file type; 0 stands for a path that stat cannot
// read.
mode_t Mode(const std::string& path) {
  struct stat info = {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(UserNameStore, SavesPrivatelyInANewFolderAndLoadsTheSameList) {
  TempDir config;
  const UserNameStore store(config.Path("bqcli"));
  EXPECT_EQ(store.Load(), "");  // no file yet
  ASSERT_TRUE(store.Save("carol;alice"));
  EXPECT_EQ(Contents(store.path()), "carol\nalice\n");
  EXPECT_EQ(Mode(store.path()), 0600u);
  EXPECT_EQ(Mode(config.Path("bqcli")), 0700u);
  EXPECT_EQ(store.Load(), "carol;alice");
  // Nothing but the file is left in the folder: the temporary sibling was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(config.Path("bqcli")), fs::directory_iterator()),
            1);
  ASSERT_TRUE(store.Save(""));  // the last name forgotten: no file
  EXPECT_FALSE(fs::exists(store.path()));
  EXPECT_EQ(store.Load(), "");
}

// A file changed by hand or cut short: empty lines, line ends of another system and names
// holding the list's separator are skipped, never offered.
TEST(UserNameStore, ReadsOnlyUsableNames) {
  TempDir config;
  const UserNameStore store(config.path());
  // "alice" loses its carriage return, the empty line and "bo;b" are skipped, and "carol" counts
  // although no line end follows it.
  std::ofstream(store.path()) << "alice\r\n\nbo;b\ncarol";
  EXPECT_EQ(store.Load(), "alice;carol");
  // Split at ";" this gives "dave", an empty name and "erin\nx"; the last would become two lines
  // in the file, so it is dropped.
  ASSERT_TRUE(store.Save("dave;;erin\nx;"));
  EXPECT_EQ(Contents(store.path()), "dave\n");
}

TEST(UserNameStore, AFolderThatCannotBeWrittenFailsAndKeepsTheOldList) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  TempDir config;
  const UserNameStore store(config.path());
  ASSERT_TRUE(store.Save("alice"));
  // The folder exists, so MakeFolder succeeds; without write permission it is creating the
  // temporary file that fails.
  fs::permissions(config.path(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(store.Save("bob;alice"));
  fs::permissions(config.path(), fs::perms::owner_all);
  EXPECT_EQ(store.Load(), "alice");
}

TEST(UserNameStore, TheFolderFollowsTheConfigHome) {
  const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
  // Copied before setenv runs, because the pointer from getenv may not outlive a change; later
  // savedConfig is just compared with null.
  const std::string config = savedConfig != nullptr ? savedConfig : "";
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  setenv("HOME", "/home/p", 1);
  EXPECT_EQ(UserNameStore::DefaultFolder(), "/cfg/bqcli");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(UserNameStore::DefaultFolder(), "/home/p/.config/bqcli");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(UserNameStore::DefaultFolder(), "/home/p/.config/bqcli");
  unsetenv("HOME");
  EXPECT_EQ(UserNameStore::DefaultFolder(), "");
  setenv("HOME", home.c_str(), 1);
  if (savedConfig != nullptr) setenv("XDG_CONFIG_HOME", config.c_str(), 1);
}

}  // namespace
