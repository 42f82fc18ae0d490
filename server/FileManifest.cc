/*
 * Brings a client's files in line with a folder on the server. Each regular file is hashed under a
 * fresh random seed, and the manifest carries the seed but not the digest, so the client has to
 * hash its own copy to give a matching answer. Files that are requested or differ are queued and
 * then sent one at a time, each waiting for the client's report before the next. The digests taken
 * for the manifest serve for both the first answers and those later reports.
 */
#include "server/FileManifest.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "server/SafePath.h"
#include "server/ServiceState.h"

namespace {

constexpr size_t SEED_BYTES = 32;
constexpr size_t HASH_BLOCK_BYTES = 16384;

struct Item {
  std::string name;
  std::string path;
  uint64_t size = 0;
  std::string seed;
  std::string digest;  // what the client must report for an intact copy
};

// A unique_ptr calls its deleter only for a non-null pointer, so a failed opendir never reaches
// closedir.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// A folder that cannot be opened gives the same empty list as an empty name; neither is reported
// as an error.
std::vector<Item> ListFolder(const std::string& folder) {
  std::vector<Item> items;
  if (folder.empty()) return items;
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return items;
  while (dirent* entry = readdir(dir.get())) {
    Item item;
    item.name = entry->d_name;
    item.path = PathInside(folder, item.name);
    struct stat info {};
    // Skips subfolders, "." and "..", and entries that vanished since readdir. stat follows links,
    // so a link is judged by its target.
    if (item.path.empty() || stat(item.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      continue;
    }
    item.size = static_cast<uint64_t>(info.st_size);
    items.push_back(item);
  }
  // readdir promises no order; sorting lists the same files in the same order for each client.
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.name < b.name; });
  return items;
}

bool ReadWholeFile(const std::string& path, std::string* contents) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  contents->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The sizes must be compared first: CRYPTO_memcmp takes one length for both buffers and would read
// past the end of a shorter one.
bool SameDigest(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Uses just the first 32 bytes of a longer seed and refuses a shorter one. *digest is written only
// on success.
bool SeededFileHash(const std::string& path, const std::string& seed, std::string* digest) {
  std::ifstream in(path, std::ios::binary);
  if (!in || seed.size() < SEED_BYTES) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), seed.data(), SEED_BYTES) != 1) {
    return false;
  }
  std::vector<char> block(HASH_BLOCK_BYTES);
  // The last, partial block makes read fail although it delivered bytes, so gcount decides whether
  // there is more to hash. A file of 40000 bytes goes in as 16384, 16384 and 7232; the next read
  // delivers 0 and ends the loop. An empty file leaves the digest of the seed alone.
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    if (EVP_DigestUpdate(context.get(), block.data(), static_cast<size_t>(in.gcount())) != 1) {
      return false;
    }
  }
  if (in.bad()) return false;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), out, &length) != 1) return false;
  digest->assign(reinterpret_cast<char*>(out), length);
  return true;
}

bool RunManifestExchange(Peer& peer, const std::string& folder, int* replaced) {
  *replaced = 0;
  std::vector<Item> items = ListFolder(folder);
  WireMessage manifest;
  // Marks the manifest as present even when there are no items; an empty list is still sent, and
  // the exchange then succeeds without waiting for answers.
  manifest.mutable_manifest();
  for (Item& item : items) {
    item.seed = RandomBytes(SEED_BYTES);
    if (!SeededFileHash(item.path, item.seed, &item.digest)) {
      peer.log().Line(peer.who() + ": cannot read " + item.path);
      return false;
    }
    auto* entry = manifest.mutable_manifest()->add_items();
    entry->set_filename(item.name);
    entry->set_filesize(static_cast<uint32_t>(item.size));
    entry->set_hash_type(bqprotomsg::HASH_SHA_256);
    entry->set_hash_seed(item.seed);
  }
  if (!peer.Reply("manifest", manifest)) return false;

  // One answer per item, in any order; the client writes them without a message type.
  std::vector<const Item*> toSend;
  for (size_t answered = 0; answered < items.size(); ++answered) {
    WireMessagePtr answer = peer.Next();
    if (!answer) return false;
    const std::string name = answer->has_file_signature() ? answer->file_signature().name()
                             : answer->has_client_request_file()
                                 ? answer->client_request_file().name()
                                 : std::string();
    auto item =
        std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.name == name; });
    if (item == items.end()) {
      peer.log().Line(peer.who() + ": expected a signature or request for a listed file, got " +
                      DescribeMessage(*answer));
      return false;
    }
    if (answer->has_client_request_file()) {
      // Points into items, which must therefore not grow, shrink or be reordered until the sending
      // loop is done.
      toSend.push_back(&*item);
    } else if (!SameDigest(answer->file_signature().signature(), item->digest)) {
      peer.log().Line(peer.who() + ": " + name + " differs from ours; sending a copy");
      toSend.push_back(&*item);
    }
  }

  for (const Item* item : toSend) {
    WireMessage transfer;
    auto* file = transfer.mutable_file_transfer();
    file->set_name(item->name);
    file->set_compression_type(bqprotomsg::COMP_NONE);
    if (!ReadWholeFile(item->path, file->mutable_contents())) {
      peer.log().Line(peer.who() + ": cannot read " + item->path);
      return false;
    }
    if (!peer.Reply("fileTransfer", transfer)) return false;
    ++*replaced;
    // The client reports the hash of the copy it installed, under the seed of the manifest.
    WireMessagePtr report = peer.Next();
    if (!report) return false;
    if (!report->has_file_signature() || report->file_signature().name() != item->name) {
      peer.log().Line(peer.who() + ": expected the signature of the installed " + item->name +
                      ", got " + DescribeMessage(*report));
      return false;
    }
    // The comparison only chooses the wording of the log line; either way the exchange goes on to
    // the next file.
    peer.log().Line(peer.who() + ": installed copy of " + item->name +
                    (SameDigest(report->file_signature().signature(), item->digest)
                         ? " checks out"
                         : " does NOT match the file sent"));
  }
  return true;
}
