// Files that the feed server hands out: names confined to their folder, and reading them whole.
#ifndef BQCLI_SERVER_FEED_SERVED_FILE_H_
#define BQCLI_SERVER_FEED_SERVED_FILE_H_

#include <cstddef>
#include <string>

// Largest file the feed server reads into memory to answer one request.
constexpr size_t MAX_SERVED_FILE_BYTES = 16 * 1024 * 1024;

// The path of the file that name stands for inside folder (which must be canonical: absolute,
// without links). False when name is not a plain file name (empty, starting with ".", holding
// "/", "\" or a control character) or when the file, with its links followed, is not a regular
// file directly inside folder: a link that leads out of the folder is refused.
bool ResolveServedName(const std::string& folder, const std::string& name, std::string* path);

// Reads the whole file; false when it cannot be read or is larger than MAX_SERVED_FILE_BYTES.
bool ReadServedFile(const std::string& path, std::string* content);

// The Content-Type for a served file, from its extension.
std::string ContentTypeForName(const std::string& name);

#endif  // BQCLI_SERVER_FEED_SERVED_FILE_H_
