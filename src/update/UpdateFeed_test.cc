/*
 * Writes small feed documents into a temporary directory and checks what ParseUpdateFeed and
 * ReadReleaseNotesLink make of them. The string helpers build a document from a fixed head and
 * tail with enclosures and links between, and the fixture stores it as the file whose path the
 * parser gets. One table drives the accepted and refused feeds. The other tests cover a missing
 * file, the link reader's own rule (the first link, where ParseUpdateFeed keeps the last) and
 * entities that point at local files.
 */
#include "update/UpdateFeed.h"

#include <gtest/gtest.h>

#include "net/testing/TempDir.h"

namespace {

// Leaves rss and channel open for TAIL to close, so a document that ends without TAIL is not
// well-formed.
const char HEAD[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<rss version=\"2.0\" xmlns:sparkle=\"https://www.brisolt.test/xml-namespaces/appcast\">"
    "<channel><title>Client updates</title>";
const char TAIL[] = "</channel></rss>\n";

// Both values go in unescaped, so an entity reference such as &file; reaches the parser as markup.
std::string Enclosure(const std::string& url, const std::string& version) {
  return "<item><enclosure url=\"" + url + "\" sparkle:version=\"" + version + "\"/></item>";
}
std::string Link(const std::string& text) {
  return "<sparkle:releaseNotesLink>" + text + "</sparkle:releaseNotesLink>";
}

struct FeedCase {
  const char* name;
  std::string body;  // between HEAD and TAIL
  bool valid;
  // This and the fields below are compared only for a valid feed.
  std::string versionText;
  UpdateVersion version;
  std::string downloadUrl;
  std::string notesLink;
};

class UpdateFeedTest : public testing::Test {
 protected:
  // Every feed goes to the same name, so the returned path stands for the text written last.
  std::string WriteFeed(const std::string& text) {
    dir_.Write("rss", text);
    return dir_.Path("rss");
  }
  TempDir dir_;
};

TEST_F(UpdateFeedTest, ReadsTheLastEnclosureAndLinkAndRefusesBadOnes) {
  const FeedCase cases[] = {
      {"one release",
       Link("https://h/n1") + Enclosure("https://h/a", "1.1.4"),
       true,
       "1.1.4",
       {{1, 1, 4, 0}},
       "https://h/a",
       "https://h/n1"},
      {"two enclosures: the last wins",
       Enclosure("https://h/a", "1.1.9") + Enclosure("https://h/b", "1.1.4-0-gdemo") +
           Link("https://h/n1") + Link("https://h/n2"),
       true,
       "1.1.4-0-gdemo",
       {{1, 1, 4, 0}},
       "https://h/b",
       "https://h/n2"},
      {"no enclosure", Link("https://h/n1"), true, "", {}, "", "https://h/n1"},
      {"no link", Enclosure("https://h/a", "1.2"), true, "1.2", {{1, 2, 0, 0}}, "https://h/a", ""},
      {"namespace-qualified names only count with their prefix",
       "<enclosure url=\"https://h/a\" version=\"9\"/>",
       false,
       "",
       {},
       "",
       ""},
      {"enclosure without sparkle:version",
       "<enclosure url=\"https://h/a\"/>",
       false,
       "",
       {},
       "",
       ""},
      {"enclosure without url", "<enclosure sparkle:version=\"1.1.4\"/>", false, "", {}, "", ""},
      {"enclosure without attributes", "<enclosure/>", false, "", {}, "", ""},
      {"empty version", Enclosure("https://h/a", ""), false, "", {}, "", ""},
      {"version not a number", Enclosure("https://h/a", "1.2.x"), false, "", {}, "", ""},
      {"version 0.0.0.0", Enclosure("https://h/a", "0.0"), false, "", {}, "", ""},
      {"version too large", Enclosure("https://h/a", "4294967296"), false, "", {}, "", ""},
      {"empty link", Enclosure("https://h/a", "1.2") + Link(""), false, "", {}, "", ""},
      {"not well-formed", Enclosure("https://h/a", "1.2") + "<item>", false, "", {}, "", ""},
  };
  for (const FeedCase& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateInfo info;
    // Stale values show that the parser resets them: a refused feed must clear valid, and the feed
    // without an enclosure must end with an empty versionText.
    info.valid = true;
    info.versionText = "stale";
    const bool read = ParseUpdateFeed(info, WriteFeed(HEAD + c.body + TAIL));
    EXPECT_EQ(read, c.valid);
    EXPECT_EQ(info.valid, c.valid);
    // A refused feed may leave fields partly filled: in the empty link case the enclosure has
    // already stored 1.2 when the link is rejected.
    if (!c.valid) continue;
    EXPECT_EQ(info.versionText, c.versionText);
    EXPECT_EQ(info.version.parts, c.version.parts);
    EXPECT_EQ(info.downloadUrl, c.downloadUrl);
    EXPECT_EQ(info.releaseNotesLink, c.notesLink);
  }
}

TEST_F(UpdateFeedTest, MissingFileIsNoFeed) {
  UpdateInfo info;
  info.valid = true;
  EXPECT_FALSE(ParseUpdateFeed(info, dir_.Path("absent")));
  EXPECT_FALSE(info.valid);
  EXPECT_EQ(ReadReleaseNotesLink(dir_.Path("absent")), "");
}

TEST_F(UpdateFeedTest, ReleaseNotesLinkIsTheFirstOrNothing) {
  EXPECT_EQ(ReadReleaseNotesLink(WriteFeed(HEAD + Link("https://h/n1") + Link("https://h/n2") +
                                           Enclosure("https://h/a", "1.2") + TAIL)),
            "https://h/n1");
  EXPECT_EQ(ReadReleaseNotesLink(WriteFeed(HEAD + Enclosure("https://h/a", "1.2") + TAIL)), "");
  // The link element is complete and was already visited, but the parse fails at the end of the
  // text, so the link is dropped.
  EXPECT_EQ(ReadReleaseNotesLink(WriteFeed(HEAD + Link("https://h/n1"))), "");  // cut off
  EXPECT_EQ(ReadReleaseNotesLink(WriteFeed("not xml at all")), "");
}

// A feed's document type may declare entities that name local files; their text must never
// reach what the client reads from the feed.
TEST_F(UpdateFeedTest, ExternalEntitiesNamingLocalFilesAreNotRead) {
  dir_.Write("secret", "SECRET-CONTENT");
  dir_.Write("evil.dtd", "<!ENTITY inner \"DTD-CONTENT\">");
  // One general entity for use in the content, and one parameter entity that %dtd; references at
  // once, inside the document type itself.
  const std::string doctype = "<!DOCTYPE rss [\n<!ENTITY file SYSTEM \"file://" +
                              dir_.Path("secret") + "\">\n<!ENTITY % dtd SYSTEM \"file://" +
                              dir_.Path("evil.dtd") + "\">\n%dtd;\n]>\n";
  const std::string feed = doctype +
                           "<rss xmlns:sparkle=\"https://www.brisolt.test/xml-namespaces/appcast\">"
                           "<channel><sparkle:releaseNotesLink>https://h/&file;</"
                           "sparkle:releaseNotesLink>" +
                           Enclosure("https://h/&file;", "1.1.4") + "</channel></rss>";
  const std::string path = WriteFeed(feed);
  UpdateInfo info;
  // The result is left unchecked on purpose: refusing the feed and reading it without the entity's
  // text both pass.
  ParseUpdateFeed(info, path);
  EXPECT_EQ(info.releaseNotesLink.find("SECRET"), std::string::npos) << info.releaseNotesLink;
  EXPECT_EQ(info.downloadUrl.find("SECRET"), std::string::npos) << info.downloadUrl;
  const std::string link = ReadReleaseNotesLink(path);
  EXPECT_EQ(link.find("SECRET"), std::string::npos) << link;
}

}  // namespace
