// The text forms shared by the scripted module's script and record files.
#ifndef BQCLI_GUI_SCRIPTED_SCRIPT_TEXT_H_
#define BQCLI_GUI_SCRIPTED_SCRIPT_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

#include "bq/ClientGui.h"

// text in double quotes, with \\, \", \n, \r, \t and \xNN (other control bytes) escaped.
std::string Quote(std::string_view text);

// The reverse of Quote for a text that starts with a double quote: the unescaped text, and in
// *rest what follows the closing quote. Empty when the quoting is broken.
std::optional<std::string> Unquote(std::string_view quoted, std::string_view* rest);

// The script name of a result: fail, success, exit, startover, error, resendoob.
const char* ResultWord(LaunchResult result);

// A result from its script name ("resend" also gives LAUNCH_RESENDOOB).
std::optional<LaunchResult> ParseResultWord(std::string_view word);

#endif  // BQCLI_GUI_SCRIPTED_SCRIPT_TEXT_H_
