/*
 * Checks the three functions behind the update notice with tables of inputs and expected texts.
 * The link test writes real feed files into a TempDir, because ReleaseNotesLink finds the feed by
 * its place beside the notes path; the notes file itself is never created.
 */
#include "gui/gtk/ReleaseNotes.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace {

// A folder of the test's own, removed at the end.
class TempDir {
 public:
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable array. If it
  // fails, path_ stays empty and the destructor removes nothing.
  TempDir() {
    char pattern[] = "/tmp/bqnotesXXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next call reads it. Truncating lets each case reuse the same name.
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << text;
  }

 private:
  std::string path_;
};

TEST(ReleaseNotes, HtmlIsShownAsItsTextPlainNotesAsTheyAre) {
  // The first case combines a skipped head and script, a run of blanks, an entity and list items;
  // the fourth has a "<" that must not turn plain notes into HTML.
  const struct {
    const char* notes;
    const char* text;
  } cases[] = {
      {"<html><head><title>t</title><style>p{}</style></head><body><h1>Release 1.1.4</h1>"
       "<p>Faster   <b>downloads</b> &amp; fixes.</p><ul><li>One</li><li>Two</li></ul>"
       "<script>alert(1)</script></body></html>",
       "Release 1.1.4\nFaster downloads & fixes.\n\u2022 One\n\u2022 Two"},
      {"<p>Line one<br>line two</p>", "Line one\nline two"},
      {"<p>Unclosed <i>markup", "Unclosed markup"},
      {"Plain notes\n- kept as written\n3 < 4", "Plain notes\n- kept as written\n3 < 4"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notes);
    EXPECT_EQ(NotesText(c.notes), c.text);
  }
}

// The notes' address comes from the feed saved beside them, and only an https one is used.
TEST(ReleaseNotes, TheLinkIsReadFromTheSavedFeedAndMustBeHttps) {
  TempDir dir;
  // Puts blanks around the link, so the accepted address also shows that they are trimmed before
  // the check.
  const auto feed = [](const std::string& link) {
    return "<rss xmlns:sparkle=\"https://www.brisolt.test/xml-namespaces/appcast\"><channel>"
           "<item><sparkle:releaseNotesLink> " +
           link + " </sparkle:releaseNotesLink></item></channel></rss>";
  };
  const struct {
    std::string link;
    std::string read;
  } cases[] = {
      {"https://localhost:47444/client/notes/1.1.4.html",
       "https://localhost:47444/client/notes/1.1.4.html"},
      {"http://downloads.brisolt.test/notes.html", ""},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"https://", ""},
      {"https://a.test/x y", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    dir.Write("rss", feed(c.link));
    EXPECT_EQ(ReleaseNotesLink(dir.Path("notes")), c.read);
  }
  dir.Write(".rss", feed("https://a.test/n"));
  EXPECT_EQ(ReleaseNotesLink(dir.Path(".notes")), "https://a.test/n");
  EXPECT_EQ(ReleaseNotesLink(dir.Path("other")), "");  // not the client's notes file
  // The tags are left unclosed, so the feed does not parse and the link must be empty.
  dir.Write("rss", "<rss><unclosed>");
  EXPECT_EQ(ReleaseNotesLink(dir.Path("notes")), "");
  // A document type that names a file is not followed.
  dir.Write("secret", "SECRET");
  // The entity points at a file that really exists, so following it would bring SECRET into the
  // address. Only its absence is checked, not what is returned instead.
  dir.Write("rss", "<!DOCTYPE rss [<!ENTITY x SYSTEM \"file://" + dir.Path("secret") +
                       "\">]><rss xmlns:sparkle=\"s\"><sparkle:releaseNotesLink>https://a.test/&x;"
                       "</sparkle:releaseNotesLink></rss>");
  EXPECT_EQ(ReleaseNotesLink(dir.Path("notes")).find("SECRET"), std::string::npos);
}

TEST(ReleaseNotes, VersionsAsAPersonKnowsThem) {
  // The cases cover a text suffix, equal releases, missing numbers and a text that is no version,
  // which leaves the other one unshortened too.
  const struct {
    const char* offered;
    const char* own;
    const char* offeredShown;
    const char* ownShown;
  } cases[] = {
      {"1.1.4-0-gdemo", "1.1.3.6", "1.1.4", "1.1.3"},
      {"1.1.3.7", "1.1.3.6", "1.1.3.7", "1.1.3.6"},  // same release: the builds tell them apart
      {"2.0", "1.1.3.6", "2.0.0", "1.1.3"},
      {"N/A", "1.1.3.6", "N/A", "1.1.3.6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    const auto shown = PersonVersions(c.offered, c.own);
    EXPECT_EQ(shown.first, c.offeredShown);
    EXPECT_EQ(shown.second, c.ownShown);
  }
}

}  // namespace
