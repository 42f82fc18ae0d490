// The manifest exchange both servers run: the files of a folder listed with fresh seeds, the
// client's signatures checked, and every missing or different file sent and checked again.
#ifndef BQCLI_SERVER_FILE_MANIFEST_H_
#define BQCLI_SERVER_FILE_MANIFEST_H_

#include <string>

#include "server/Peer.h"

// SHA-256 over the 32 seed bytes and then the file at path, read in blocks; false when the
// file cannot be read.
bool SeededFileHash(const std::string& path, const std::string& seed, std::string* digest);

// Runs the exchange over peer for the regular files of folder (none when folder is empty):
// Manifest out, one FileSignature or ClientRequestFile in per item, then for each file to
// replace a FileTransfer out and the client's FileSignature of the installed copy in.
// False when the conversation has ended; *replaced counts the files sent.
bool RunManifestExchange(Peer& peer, const std::string& folder, int* replaced);

#endif  // BQCLI_SERVER_FILE_MANIFEST_H_
