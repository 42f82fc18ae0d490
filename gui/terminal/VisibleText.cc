/*
 * Rewrites text for a terminal one UTF-8 sequence at a time and measures or cuts it by character.
 * VisibleText asks DecodeUtf8 for the next sequence, lets IsShownAsIs judge its code point and has
 * AppendEscaped write the bytes that may not pass. TextColumns and TextPrefix decode nothing: they
 * count the bytes that are not continuation bytes, so their counts match characters only in
 * well-formed text.
 */
#include "gui/terminal/VisibleText.h"

#include <cstdint>

namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at the start of text and its code point; 0 when
// the bytes there are not one (overlong forms, surrogates and values above U+10FFFF included).
size_t DecodeUtf8(std::string_view text, uint32_t* codePoint) {
  // Reads a byte before any size check, so text must not be empty; VisibleText calls only while i
  // is inside the text.
  const auto lead = static_cast<unsigned char>(text[0]);
  size_t length;
  uint32_t value;
  uint32_t minimum;
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!IsContinuation(byte)) return 0;
    value = (value << 6) | (byte & 0x3F);
  }
  // The lead byte alone does not rule out overlong forms: E0 80 AF gets here as 0x2F, below the
  // minimum 0x800 for three bytes.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *codePoint = value;
  return length;
}

bool IsShownAsIs(uint32_t codePoint) {
  if (codePoint < 0x20 || codePoint == 0x7F) return false;       // C0 controls, DEL
  if (codePoint >= 0x80 && codePoint < 0xA0) return false;       // C1 controls
  if (codePoint >= 0x202A && codePoint <= 0x202E) return false;  // embeddings, overrides
  if (codePoint >= 0x2066 && codePoint <= 0x2069) return false;  // isolates
  return true;
}

void AppendEscaped(unsigned char byte, std::string* out) {
  static const char HEX[] = "0123456789abcdef";
  out->append("\\x");
  out->push_back(HEX[byte >> 4]);
  out->push_back(HEX[byte & 0x0F]);
}

}  // namespace

std::string VisibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint32_t codePoint = 0;
    const size_t length = DecodeUtf8(text.substr(i), &codePoint);
    if (length == 0) {
      AppendEscaped(static_cast<unsigned char>(text[i]), &out);
      // Skips one byte only, so a character right after a broken lead byte is still decoded by
      // itself.
      ++i;
      continue;
    }
    if (IsShownAsIs(codePoint)) {
      out.append(text.substr(i, length));
    } else {
      for (size_t k = 0; k < length; ++k) {
        AppendEscaped(static_cast<unsigned char>(text[i + k]), &out);
      }
    }
    i += length;
  }
  return out;
}

size_t TextColumns(std::string_view text) {
  size_t columns = 0;
  for (const char c : text) {
    if (!IsContinuation(static_cast<unsigned char>(c))) ++columns;
  }
  return columns;
}

std::string_view TextPrefix(std::string_view text, size_t columns) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!IsContinuation(static_cast<unsigned char>(text[i]))) {
      // Stops at the first byte of the next character, which keeps continuation bytes with their
      // lead: 3 columns of "Grüße" end before ß and give 4 bytes.
      if (seen == columns) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}
