// Text from outside (server messages, file names, device names) made harmless for a terminal.
#ifndef BQCLI_GUI_TERMINAL_VISIBLE_TEXT_H_
#define BQCLI_GUI_TERMINAL_VISIBLE_TEXT_H_

#include <string>
#include <string_view>

// Returns text with every byte that could steer a terminal written as \xNN (two lower-case hex
// digits): C0 controls, DEL, C1 controls (raw or UTF-8 encoded), bytes that are not valid
// UTF-8, and the bidirectional embedding, override and isolate marks (which can make a name
// read differently from what it is). Printable ASCII and other valid UTF-8 pass unchanged.
std::string VisibleText(std::string_view text);

// The number of terminal columns text takes, counting one per character (code point).
size_t TextColumns(std::string_view text);

// The longest start of text that takes at most columns columns, cut between characters.
std::string_view TextPrefix(std::string_view text, size_t columns);

#endif  // BQCLI_GUI_TERMINAL_VISIBLE_TEXT_H_
