// Helpers for the body of every module operation: exceptions stay inside the module, texts
// from the caller may be null, answers go into the caller's fixed-size buffers.
#ifndef BQCLI_GUI_COMMON_MODULE_CALL_H_
#define BQCLI_GUI_COMMON_MODULE_CALL_H_

#include <cstddef>
#include <string>

// Runs body; an exception never leaves a module operation, it becomes the fallback result.
template <typename Result, typename Body>
Result Guarded(Result fallback, Body body) {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

template <typename Body>
void Guarded(Body body) {
  try {
    body();
  } catch (...) {
  }
}

// The caller's text; empty for null.
inline std::string Text(const char* text) { return text != nullptr ? text : ""; }

// Copies text into a zero-terminated buffer of size bytes; false (buffer untouched) when it
// does not fit or there is no buffer.
bool CopyText(const std::string& text, char* buffer, size_t size);

// A buffer size the caller gave as an int; 0 for a negative one.
inline size_t BufferSize(int size) { return size > 0 ? static_cast<size_t>(size) : 0; }

#endif  // BQCLI_GUI_COMMON_MODULE_CALL_H_
