/*
 * Checks the path rules with tables of input and expected text, without touching the disk. Names
 * and folders are made up, and the one function that needs to know what exists is given a lambda
 * over a fixed set. The cases lean towards odd input: traversal, hidden names, relative entries
 * and empty strings.
 */
#include "gui/terminal/SavePath.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(SavePath, OffersOnlyTheLastComponentOfASuggestedName) {
  // Both separators count on any platform, so Windows paths are cut too. Each control byte becomes
  // one "_", and the printable rest of an escape sequence stays, as in "a_b_[1m.txt".
  const struct {
    std::string suggested;
    std::string name;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"/home/other/.ssh/authorized_keys", "authorized_keys"},
      {"C:\\Users\\me\\Q3 plan.docx", "Q3 plan.docx"},
      {"..\\..\\evil.sh", "evil.sh"},
      {"", "download"},
      {".", "download"},
      {"..", "download"},
      {"dir/..", "download"},
      {".bashrc", "download"},
      {"../.profile", "download"},
      {"folder/", "download"},
      {"a\nb\x1b[1m.txt", "a_b_[1m.txt"},
      {"naïve résumé.pdf", "naïve résumé.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeSaveName(c.suggested), c.name) << c.suggested;
}

TEST(SavePath, ReadsTheDownloadEntryOfUserDirs) {
  // Replaces "$HOME" in the entries below; the real environment is not read.
  const std::string home = "/home/u";
  const struct {
    std::string text;
    std::string dir;
  } cases[] = {
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n",
       "/home/u/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"/data/dl\"", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", "/home/u"},
      {"XDG_DOWNLOAD_DIR=\"Downloads\"", ""},  // relative: not usable
      {"XDG_DOWNLOAD_DIR=\"$HOMEDIR/x\"", ""},
      {"#XDG_DOWNLOAD_DIR=\"/commented\"", ""},
      {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"", "/b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadDirFromUserDirs(c.text, home), c.dir) << c.text;
}

TEST(SavePath, ChoosesTheFirstExistingDownloadFolder) {
  const std::set<std::string> folders = {"/home/u", "/home/u/Downloads", "/srv/dl"};
  // Answers from the set above, so the result does not depend on the machine running the test.
  const auto exists = [&](const std::string& path) { return folders.count(path) > 0; };
  EXPECT_EQ(ChooseDownloadFolder("/srv/dl", "/home/u/Downloads", "/home/u", exists), "/srv/dl");
  // "/missing" is absolute but not in the set, so the choice falls to the second candidate.
  EXPECT_EQ(ChooseDownloadFolder("/missing", "/home/u/Downloads", "/home/u", exists),
            "/home/u/Downloads");
  EXPECT_EQ(ChooseDownloadFolder("", "", "/home/u", exists), "/home/u");
  // "relative" is refused for lacking a leading slash, before the set is consulted.
  EXPECT_EQ(ChooseDownloadFolder("relative", "", "/home/u", exists), "/home/u");
  // "/" is not in the set either: the last resort is returned without being checked.
  EXPECT_EQ(ChooseDownloadFolder("", "", "/nowhere", exists), "/");
}

// Folder and home differ so that each result shows which of the two the path was anchored to.
TEST(SavePath, ResolvesTypedPathsAgainstTheDownloadFolder) {
  const std::string folder = "/home/u/Downloads";
  const std::string home = "/home/u";
  const struct {
    std::string typed;
    std::string path;
  } cases[] = {
      {"x.pdf", "/home/u/Downloads/x.pdf"},
      {"sub/x.pdf", "/home/u/Downloads/sub/x.pdf"},
      {"../x.pdf", "/home/u/Downloads/../x.pdf"},
      {"/tmp/y", "/tmp/y"},
      {"~", "/home/u"},
      {"~/Documents/z", "/home/u/Documents/z"},
      {"~other/z", "/home/u/Downloads/~other/z"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveTypedPath(c.typed, folder, home), c.path) << c.typed;
  // Slashes at the seam collapse to one, and the root is not doubled to "//x".
  EXPECT_EQ(JoinPath("/", "x"), "/x");
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
}

}  // namespace
