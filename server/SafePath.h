// Names from configuration files, the console and clients, kept inside their folders.
#ifndef BQCLI_SERVER_SAFE_PATH_H_
#define BQCLI_SERVER_SAFE_PATH_H_

#include <string>

// folder + "/" + name when name is a relative path with no empty, "." or ".." component;
// empty otherwise. No symbolic link is followed here; the folders are the operator's.
std::string PathInside(const std::string& folder, const std::string& name);

// The last component of a client's path ("C:\x\report.pdf" and "/home/u/report.pdf" give
// "report.pdf"), or empty when nothing usable remains.
std::string BaseName(const std::string& path);

#endif  // BQCLI_SERVER_SAFE_PATH_H_
