#include "gui/terminal/LineEditor.h"

namespace {

constexpr unsigned char CTRL_C = 0x03;
constexpr unsigned char CTRL_D = 0x04;
constexpr unsigned char BACKSPACE = 0x08;
constexpr unsigned char CTRL_U = 0x15;
constexpr unsigned char CTRL_W = 0x17;
constexpr unsigned char ESC = 0x1B;
constexpr unsigned char DEL = 0x7F;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Bytes a UTF-8 character starting with lead takes; 0 for a byte that cannot start one.
size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

LineEditor::State LineEditor::Feed(unsigned char byte, std::string* show) {
  if (state_ != State::EDITING) return state_;

  // Escape sequences: ESC, then "[" or "O" and parameters up to a final byte in 0x40..0x7E;
  // ESC with any other byte (Alt+key) is dropped with that byte.
  if (escape_ == Escape::STARTED) {
    escape_ = (byte == '[' || byte == 'O') ? Escape::SEQUENCE : Escape::NONE;
    return state_;
  }
  if (escape_ == Escape::SEQUENCE) {
    if (byte >= 0x40 && byte <= 0x7E) escape_ = Escape::NONE;
    return state_;
  }

  if (IsContinuation(byte)) {
    if (continuationsToSkip_ > 0) {
      --continuationsToSkip_;
    } else if (continuationsExpected_ > 0) {
      --continuationsExpected_;
      Append(byte, show);
    }
    return state_;
  }
  // Any other byte ends a character still being typed; an incomplete one is dropped.
  continuationsToSkip_ = 0;
  if (continuationsExpected_ > 0) DropPartialCharacter();

  switch (byte) {
    case '\r':
    case '\n':
      state_ = State::DONE;
      return state_;
    case CTRL_C:
      state_ = State::INTERRUPTED;
      show->append("^C");
      return state_;
    case CTRL_D:
      state_ = State::ENDED;
      return state_;
    case BACKSPACE:
    case DEL:
      EraseCharacter(show);
      return state_;
    case CTRL_U:
      while (EraseCharacter(show)) {
      }
      return state_;
    case CTRL_W:
      while (!text_.empty() && text_.back() == ' ') EraseCharacter(show);
      while (!text_.empty() && text_.back() != ' ') EraseCharacter(show);
      return state_;
    case ESC:
      escape_ = Escape::STARTED;
      return state_;
    default:
      break;
  }
  if (byte < 0x20) return state_;  // other control characters

  const size_t length = SequenceLength(byte);
  if (length == 0) return state_;
  if (text_.size() + length > maxBytes_) {
    continuationsToSkip_ = length - 1;  // no room: refuse the whole character
    show->push_back('\a');
    return state_;
  }
  partialStart_ = text_.size();
  continuationsExpected_ = length - 1;
  Append(byte, show);
  return state_;
}

void LineEditor::Append(unsigned char byte, std::string* show) {
  text_.push_back(static_cast<char>(byte));
  if (echo_) show->push_back(static_cast<char>(byte));
}

bool LineEditor::EraseCharacter(std::string* show) {
  if (text_.empty()) return false;
  while (!text_.empty() && IsContinuation(static_cast<unsigned char>(text_.back()))) {
    text_.pop_back();
  }
  if (!text_.empty()) text_.pop_back();
  if (echo_) show->append("\b \b");
  return true;
}

void LineEditor::DropPartialCharacter() {
  text_.resize(partialStart_);
  continuationsExpected_ = 0;
}
