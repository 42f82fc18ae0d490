// Installing a file the server sends into the client's own directory, so that the target is
// present at every moment: a temporary sibling written in full, the old file kept as a backup,
// the new one moved into place in one step.
#ifndef BQCLI_SESSION_INSTALL_FILE_H_
#define BQCLI_SESSION_INSTALL_FILE_H_

#include <functional>
#include <string>

#include "run/RunContext.h"

constexpr char CLIENT_EXECUTABLE_NAME[] = "bqcli";
constexpr char CLIENT_CERTIFICATE_NAME[] = "specific_client.pem";
constexpr char CLIENT_FOLDER[] = "./";
constexpr char PLUGINS_FOLDER[] = "./plugins/";

// Reports the hash of a completely written temporary file (at tempPath) under name, before it
// moves into place. False fails the install; it then records no pending error of its own.
using SignatureReport = std::function<bool(const std::string& name, const std::string& tempPath)>;

// path with suffix inserted before its extension: the last "." when it follows the last "/",
// else the end. ./bqcli gives ./bqcli_tmp, ./plugins/lib.so.1 gives ./plugins/lib.so_tmp.1.
std::string SiblingPath(const std::string& path, const std::string& suffix);

// Installs contents as directory + name (directory ends in "/"); report may be empty. A name
// that would leave directory, and an empty client executable, are refused. Every failure
// leaves the old file in place and no temporary file behind, logs its reason and (apart from
// a failed report) records "Brisolt client failed to update a file." as the pending error.
// Success records "The Brisolt client has been updated." unless the file is the client
// certificate. Any thread; only one install at a time.
bool InstallFile(RunContext& run, const std::string& name, const std::string& contents,
                 const std::string& directory, const SignatureReport& report);

// The two entry points: they make sure the directory exists first. A certificate file goes
// to "./"; a transferred file to "./plugins/" when intoPlugins, else "./".
bool InstallCertFile(RunContext& run, const std::string& name, const std::string& contents,
                     const SignatureReport& report);
bool InstallTransferredFile(RunContext& run, const std::string& name, const std::string& contents,
                            bool intoPlugins, const SignatureReport& report);

#endif  // BQCLI_SESSION_INSTALL_FILE_H_
