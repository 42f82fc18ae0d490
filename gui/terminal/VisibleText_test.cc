/*
 * Checks the escaping against a table of inputs with their exact output, then the counting and
 * cutting on text with two-byte characters.
 */
#include "gui/terminal/VisibleText.h"

#include <gtest/gtest.h>

namespace {

TEST(VisibleText, ShowsEverythingThatCouldSteerATerminalAsHex) {
  // Some literals are split after a hex escape because C++ would read a following hex digit, such
  // as the 2 of "2J", as part of it. The NUL case gives its length, 5, since a plain C string
  // would end at the NUL.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Authentication failed. (2)", "Authentication failed. (2)"},
      {"red \x1b[31mtext\x1b[0m", "red \\x1b[31mtext\\x1b[0m"},
      {"title\x1b]0;owned\x07", "title\\x1b]0;owned\\x07"},
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {"del\x7f", "del\\x7f"},
      {"Grüße, 東京 😀", "Grüße, 東京 😀"},
      {"csi \xc2\x9b"
       "2J",
       "csi \\xc2\\x9b2J"},  // U+009B, the C1 control sequence introducer
      {"raw \x9b"
       "2J",
       "raw \\x9b2J"},  // the same as a bare 8-bit byte
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"txt.\xe2\x80\xae"
       "fdp.exe",
       "txt.\\xe2\\x80\\xaefdp.exe"},  // right-to-left override
      {"iso\xe2\x81\xa6late", "iso\\xe2\\x81\\xa6late"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(VisibleText(c.in), c.out) << c.in;
}

TEST(VisibleText, CountsAndCutsByCharacter) {
  // ü and ß take two bytes each, so a count of bytes would give 7 here.
  EXPECT_EQ(TextColumns("Grüße"), 5u);
  EXPECT_EQ(TextColumns(""), 0u);
  EXPECT_EQ(TextPrefix("Grüße", 3), "Grü");
  EXPECT_EQ(TextPrefix("Grüße", 0), "");
  EXPECT_EQ(TextPrefix("abc", 10), "abc");
}

}  // namespace
