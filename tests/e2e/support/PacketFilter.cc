/*
 * Drops a TCP port's traffic by running the nft program step by step. The first Cut makes a table
 * and one chain for each direction; later calls only add rules to them, so several ports can be
 * cut. The destructor deletes the table, and its chains and rules go with it.
 */
#include "tests/e2e/support/PacketFilter.h"

#include <unistd.h>

#include <chrono>
#include <vector>

#include "net/testing/TempDir.h"
#include "tests/e2e/support/ChildProcess.h"

namespace {

const char TABLE[] = "bqcut";

std::string NftPath() {
  for (const char* path : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "nft";
}

// Runs nft with args; false with its output.
bool Nft(const std::vector<std::string>& args, std::string* error) {
  TempDir dir;
  ChildOptions options;
  options.program = NftPath();
  options.args = args;
  options.dir = dir.path();
  options.outputFile = dir.Path("nft.out");
  ChildProcess nft;
  if (!nft.Start(options, error)) return false;
  if (!nft.Wait(std::chrono::seconds(20))) {
    *error = "nft did not end";
    return false;
  }
  if (nft.exitStatus() == 0) return true;
  // The message repeats the whole command, since one Cut runs several that differ only in a word.
  std::string command = "nft";
  for (const std::string& arg : args) command += " " + arg;
  *error = command + ": " + nft.Output();
  return false;
}

}  // namespace

PacketFilter::~PacketFilter() {
  if (!made_) return;
  std::string ignored;
  Nft({"delete", "table", "inet", TABLE}, &ignored);
}

bool PacketFilter::Cut(uint16_t port, std::string* error) {
  if (!made_) {
    if (!Nft({"add", "table", "inet", TABLE}, error)) return false;
    // Set before the chains are made, so that the destructor removes the table even when a chain
    // fails.
    made_ = true;
    for (const char* hook : {"input", "output"}) {
      if (!Nft({"add", "chain", "inet", TABLE, hook,
                std::string("{ type filter hook ") + hook + " priority 0; }"},
               error)) {
        return false;
      }
    }
  }
  const std::string number = std::to_string(port);
  // Four rules for each port: for 5000, input and output each drop packets to 5000 and packets
  // from 5000.
  for (const char* hook : {"input", "output"}) {
    for (const char* side : {"dport", "sport"}) {
      if (!Nft({"add", "rule", "inet", TABLE, hook, "tcp", side, number, "drop"}, error)) {
        return false;
      }
    }
  }
  return true;
}
