/*
 * Feeds a seed block of fixed size and then the file, block by block, through one SHA-256 context,
 * so memory use does not grow with the file. The seed is a prefix of the hashed data and must go
 * in before the first file byte. The caller's buffer holds zeros until the final step writes the
 * digest, so the failure paths before it can simply return.
 */
#include "session/FileHash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "proto/Clock.h"
#include "session/OpenFile.h"

namespace {

// Large enough that the read calls cost little beside the hashing.
constexpr size_t HASH_BLOCK_BYTES = 16384;

// Lets the unique_ptr free the context on every early return.
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

bool GenerateFileHash(RunContext& run, const std::string& path, uint8_t* out,
                      const std::string& seed) {
  Stopwatch stopwatch;
  stopwatch.Start();
  memset(out, 0, FILE_HASH_BYTES);
  uint8_t seedBytes[HASH_SEED_BYTES] = {};
  // A seed of 4 bytes is followed by 28 zero bytes, so "seed" and "seed" plus a zero byte give the
  // same hash.
  memcpy(seedBytes, seed.data(), std::min(seed.size(), HASH_SEED_BYTES));

  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), seedBytes, sizeof seedBytes) != 1) {
    RUN_LOG_ERROR(run, "Could not start the hash computation for " << path << ".");
    return false;
  }
  RUN_LOG_INFO(run, "Generating file hash for " << path);

  OpenFile file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    RUN_LOG_INFO(run, "Could not open file " << path << ".  Generate file hash failed.");
    return false;
  }
  // The size is only logged, but the seek also turns away what cannot be rewound, such as a pipe.
  // Without the seek back to 0 the loop would start at the end and hash the seed alone.
  const off_t size = lseek(file.get(), 0, SEEK_END);
  RUN_LOG_DEBUG(run, path << " file size is " << size << " bytes.");
  if (size < 0 || lseek(file.get(), 0, SEEK_SET) != 0) {
    RUN_LOG_INFO(run, "Could not open file " << path << ".  Generate file hash failed.");
    return false;
  }
  posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::vector<uint8_t> block(HASH_BLOCK_BYTES);
  // Short reads do no harm, as just the n bytes read are hashed. A file of 40000 bytes comes as
  // 16384, 16384 and 7232, then 0 ends the loop.
  for (;;) {
    const ssize_t n = read(file.get(), block.data(), block.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // A directory opens but cannot be read: that is a file that cannot be hashed.
      RUN_LOG_INFO(run, "Could not read file " << path << " (" << strerror(errno)
                                               << ").  Generate file hash failed.");
      return false;
    }
    if (EVP_DigestUpdate(context.get(), block.data(), static_cast<size_t>(n)) != 1) {
      RUN_LOG_ERROR(run, "Hash computation failed for " << path << ".");
      return false;
    }
  }
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), out, &length) != 1 || length != FILE_HASH_BYTES) {
    // The final call may already have written to out, so it is zeroed again.
    memset(out, 0, FILE_HASH_BYTES);
    RUN_LOG_ERROR(run, "Hash computation failed for " << path << ".");
    return false;
  }
  RUN_LOG_DEBUG(run, "Calculating hash for file took " << stopwatch.Elapsed() << " seconds.");
  return true;
}
