// The seeded file hash that signs the client's own files: SHA-256 over 32 seed bytes and then
// the file's contents.
#ifndef BQCLI_SESSION_FILE_HASH_H_
#define BQCLI_SESSION_FILE_HASH_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "run/RunContext.h"

constexpr size_t FILE_HASH_BYTES = 32;  // a SHA-256 digest
constexpr size_t HASH_SEED_BYTES = 32;  // seed bytes that go into every hash

// Hashes the file at path with seed into out (FILE_HASH_BYTES). The seed counts with exactly
// HASH_SEED_BYTES: a shorter one is padded with zero bytes, a longer one cut. The file is read
// in blocks, never whole. False, with out zeroed, when the file cannot be opened or read.
bool GenerateFileHash(RunContext& run, const std::string& path, uint8_t* out,
                      const std::string& seed);

#endif  // BQCLI_SESSION_FILE_HASH_H_
