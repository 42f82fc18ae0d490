// Editing of one typed line from the raw bytes of a terminal in non-canonical mode.
#ifndef BQCLI_GUI_TERMINAL_LINE_EDITOR_H_
#define BQCLI_GUI_TERMINAL_LINE_EDITOR_H_

#include <cstddef>
#include <string>

// Feed it the bytes the keyboard sends, one at a time. It keeps the line (valid UTF-8, at most
// maxBytes bytes, no control characters) and says what the terminal must show. Keys: Enter
// ends the line; Backspace erases a character, Ctrl-U the line, Ctrl-W a word; Ctrl-C
// interrupts and Ctrl-D ends the input (both mean "leave the dialog"); escape sequences
// (arrow and function keys) and other control characters are ignored.
class LineEditor {
 public:
  enum class State { EDITING, DONE, INTERRUPTED, ENDED };

  // echo false: nothing typed is shown (codes, passwords).
  LineEditor(size_t maxBytes, bool echo) : maxBytes_(maxBytes), echo_(echo) {}

  // Takes one byte and appends to *show what the terminal must display for it. After a state
  // other than EDITING, further bytes are not taken and the state stays.
  State Feed(unsigned char byte, std::string* show);

  State state() const { return state_; }
  const std::string& text() const { return text_; }

 private:
  void Append(unsigned char byte, std::string* show);
  // Erases the last character; false when the line is empty.
  bool EraseCharacter(std::string* show);
  void DropPartialCharacter();

  const size_t maxBytes_;
  const bool echo_;
  State state_ = State::EDITING;
  std::string text_;
  size_t continuationsExpected_ = 0;  // of the UTF-8 character being typed
  size_t continuationsToSkip_ = 0;    // of a character refused for want of room
  size_t partialStart_ = 0;           // where the character being typed begins in text_
  enum class Escape { NONE, STARTED, SEQUENCE } escape_ = Escape::NONE;
};

#endif  // BQCLI_GUI_TERMINAL_LINE_EDITOR_H_
