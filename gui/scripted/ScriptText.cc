/*
 * Converts byte strings and launch results to and from their written forms. Quote emits only
 * escapes that Unquote accepts, so a new escape has to be added to both. ParseResultWord compares
 * against ResultWord, so those two agree without a second table. The functions keep no state
 * between calls.
 */
#include "gui/scripted/ScriptText.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Quote(std::string_view text) {
  static const char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    // Plain char may be signed, and bytes from 0x80 up would then compare as less than 0x20. The
    // cast keeps them out of the escape branch, so they pass through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\x";
          out.push_back(HEX[byte >> 4]);
          out.push_back(HEX[byte & 0x0F]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::optional<std::string> Unquote(std::string_view quoted, std::string_view* rest) {
  if (quoted.empty() || quoted.front() != '"') return std::nullopt;
  std::string out;
  size_t i = 1;
  while (i < quoted.size()) {
    const char c = quoted[i];
    if (c == '"') {
      // *rest is written only on success, so it means nothing after an empty result.
      if (rest != nullptr) *rest = quoted.substr(i + 1);
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= quoted.size()) return std::nullopt;
    const char escaped = quoted[i + 1];
    i += 2;
    switch (escaped) {
      case '\\':
      case '"':
        out.push_back(escaped);
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'x': {
        // i is at the first digit here, so i + 1 must exist too. In \x4" the second digit is the
        // quote; HexValue gives -1 for it and the text is refused.
        if (i + 1 >= quoted.size()) return std::nullopt;
        const int high = HexValue(quoted[i]);
        const int low = HexValue(quoted[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;  // no closing quote
}

const char* ResultWord(LaunchResult result) {
  switch (result) {
    case LAUNCH_FAIL:
      return "fail";
    case LAUNCH_SUCCESS:
      return "success";
    case LAUNCH_EXIT:
      return "exit";
    case LAUNCH_STARTOVER:
      return "startover";
    case LAUNCH_ERROR:
      return "error";
    case LAUNCH_RESENDOOB:
      return "resendoob";
  }
  // Reached when a number cast to LaunchResult matches no case; ParseResultWord doesn't accept
  // this word back.
  return "unknown";
}

std::optional<LaunchResult> ParseResultWord(std::string_view word) {
  for (const LaunchResult result : {LAUNCH_FAIL, LAUNCH_SUCCESS, LAUNCH_EXIT, LAUNCH_STARTOVER,
                                    LAUNCH_ERROR, LAUNCH_RESENDOOB}) {
    if (word == ResultWord(result)) return result;
  }
  if (word == "resend") return LAUNCH_RESENDOOB;
  return std::nullopt;
}
