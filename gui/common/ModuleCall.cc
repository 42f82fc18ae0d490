/*
 * Copies a text whole or not at all: with its zero, three characters need size 4.
 */
#include "gui/common/ModuleCall.h"

#include <cstring>

bool CopyText(const std::string& text, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0 || text.size() >= size) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}
