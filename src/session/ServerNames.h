// The rule for file names the server gives (manifest items, file transfers, certificate files,
// plug-ins): a name stays inside the folder it is meant for.
#ifndef BQCLI_SESSION_SERVER_NAMES_H_
#define BQCLI_SESSION_SERVER_NAMES_H_

#include <string>

// Whether name may follow its target folder: not empty, relative, no empty, "." or ".."
// component, no NUL or control character. A nested name (a/b.so) is allowed.
bool IsNameInsideFolder(const std::string& name);

#endif  // BQCLI_SESSION_SERVER_NAMES_H_
