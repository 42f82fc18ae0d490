/*
 * Drives LineEditor the way a terminal would: Type feeds a whole string of key bytes into a fresh
 * editor and hands back the end state, the kept text and the collected echo. The tests compare
 * these three, so no case depends on another. Key strings are split into adjacent literals where a
 * hex digit follows a hex escape, because "\x7fd" would be read as one escape.
 */
#include "gui/terminal/LineEditor.h"

#include <gtest/gtest.h>

namespace {

struct Typed {
  LineEditor::State state;
  std::string text;
  std::string shown;
};

// Goes on feeding after the line has ended, which lets a test show that later bytes change
// nothing.
Typed Type(const std::string& keys, size_t maxBytes = 255, bool echo = true) {
  LineEditor editor(maxBytes, echo);
  std::string shown;
  for (const char key : keys) editor.Feed(static_cast<unsigned char>(key), &shown);
  return {editor.state(), editor.text(), shown};
}

TEST(LineEditor, EditsALine) {
  const struct {
    std::string keys;
    std::string text;
  } cases[] = {
      {"alice\r", "alice"},
      {"alice\n", "alice"},
      {"abc\x7f\x7f"
       "d\r",
       "ad"},                    // Backspace (DEL)
      {"abc\x08x\r", "abx"},     // Backspace (Ctrl-H)
      {"a\xc3\xbc\x7f\r", "a"},  // erases the whole UTF-8 character
      {"\x7f\x7f"
       "ok\r",
       "ok"},                     // erasing an empty line is harmless
      {"abc\x15xy\r", "xy"},      // Ctrl-U
      {"foo bar\x17\r", "foo "},  // Ctrl-W
      {"foo bar  \x17\r", "foo "},
      {"a\x1b[Db\x1bOAc\x1b[3~\r", "abc"},  // arrow and function keys
      {"a\x1bxb\r", "ab"},                  // Alt+x
      {"a\tb\x01\x02\x1f"
       "c\r",
       "abc"},  // other control characters
      {"a\xc3"
       "b\r",
       "ab"},  // an incomplete character is dropped
      {"a\x80\xbf"
       "b\r",
       "ab"},  // stray continuation bytes
      {"\xff\xfe"
       "x\r",
       "x"},  // bytes that start no character
      {"€\r", "€"},
  };
  for (const auto& c : cases) {
    const Typed typed = Type(c.keys);
    EXPECT_EQ(typed.state, LineEditor::State::DONE) << c.keys;
    EXPECT_EQ(typed.text, c.text) << c.keys;
  }
}

TEST(LineEditor, EchoesOnlyWhenAsked) {
  EXPECT_EQ(Type("ab\x7f"
                 "c\r")
                .shown,
            "ab\b \bc");
  // DEL takes off the final 7 and the next key puts it back, so neither typing nor erasing may
  // leave a trace in the echo.
  const Typed secret = Type(
      "493817\x7f"
      "7\r",
      255, /*echo=*/false);
  EXPECT_EQ(secret.text, "493817");
  EXPECT_EQ(secret.shown, "");
}

TEST(LineEditor, CtrlCAndCtrlDLeaveAndTheRestIsNotTaken) {
  const Typed interrupted = Type(
      "abc\x03"
      "def\r");
  EXPECT_EQ(interrupted.state, LineEditor::State::INTERRUPTED);
  EXPECT_EQ(interrupted.shown, "abc^C");
  const Typed ended = Type(
      "abc\x04"
      "def\r");
  EXPECT_EQ(ended.state, LineEditor::State::ENDED);
  EXPECT_EQ(ended.text, "abc");
  EXPECT_EQ(Type("\x04").state, LineEditor::State::ENDED);
  EXPECT_EQ(Type("abc").state, LineEditor::State::EDITING);
}

TEST(LineEditor, RefusesWholeCharactersBeyondTheLimit) {
  // The "d" would be the fourth byte against a limit of 3, so it only rings the bell; Enter needs
  // no room and still ends the line.
  const Typed ascii = Type("abcd\r", 3);
  EXPECT_EQ(ascii.text, "abc");
  EXPECT_EQ(ascii.shown, "abc\a");
  EXPECT_EQ(Type("ab€c\r", 3).text, "abc");  // the 3-byte € does not fit, c does
  // 1 + 3 bytes fill the limit of 4 exactly, which is still accepted.
  EXPECT_EQ(Type("a€\r", 4).text, "a€");
}

}  // namespace
