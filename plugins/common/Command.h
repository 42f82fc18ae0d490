// Turning a user's command setting ("exec:COMMAND") into a program and its arguments.
#ifndef BQCLI_PLUGINS_COMMON_COMMAND_H_
#define BQCLI_PLUGINS_COMMON_COMMAND_H_

#include <string>
#include <vector>

namespace bqplugin {

// Replaces every "{host}" and "{port}" in command with the given values. Only values the
// plug-in made itself are passed in (a loopback address and a port number), so the result
// splits exactly as the user wrote it.
std::string ReplacePlaceholders(const std::string& command, const std::string& host,
                                const std::string& port);

// Splits command into words as a shell would: blanks separate words, quotes and backslashes
// group them, $NAME and ~ are expanded. Command substitution, undefined variables and unquoted
// shell operators (| & ; < > ( ) { }) are refused, since no shell runs the result; a pipeline
// needs an explicit sh -c '...'. False with *error saying why.
bool SplitCommand(const std::string& command, std::vector<std::string>* words, std::string* error);

// The program file to run for name: name itself when it holds a "/", else the first
// executable regular file called name in a directory of $PATH (empty entries, which would mean
// the current directory, are skipped). Empty when there is none.
std::string FindOnPath(const std::string& name);

}  // namespace bqplugin

#endif  // BQCLI_PLUGINS_COMMON_COMMAND_H_
