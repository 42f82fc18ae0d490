/*
 * Takes one session connection through its handshake in a fixed order and then runs the session on
 * the same thread. A step that fails ends the conversation by returning, after an error message
 * where the client sent something unexpected. The upgrade is a separate ending: a client that gets
 * one never reaches the signature step on that connection. Once the handshake is complete, the
 * session is registered in ServiceState so that the console can reach it while Run blocks.
 */
#include "server/SessionConversation.h"

#include <fstream>
#include <iterator>

#include <openssl/crypto.h>

#include "server/FileManifest.h"
#include "server/RunningSession.h"

namespace {

using bqprotomsg::Error;

// Orders the configured executable as a mandatory upgrade; the client installs it and ends.
void OrderUpgrade(Peer& peer, const std::string& path) {
  WireMessage reply;
  auto* upgrade = reply.mutable_auth_accepted_client_check()->mutable_client_upgrade();
  upgrade->set_compression_type(bqprotomsg::COMP_NONE);
  std::ifstream in(path, std::ios::binary);
  upgrade->mutable_client_code()->assign(std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>());
  // A file that could not be opened has failbit set without eofbit, so the client gets an error
  // instead of an empty upgrade.
  if (!in.good() && !in.eof()) {
    peer.SendError(Error::SERVER_UNAVAILABLE, "the upgrade cannot be read");
    return;
  }
  if (!peer.Reply("authAccepted", reply)) return;
  // Stays until the client ends the connection; returning at once would shut the socket down while
  // the client may still be reading the upgrade.
  while (peer.Next()) {
  }
}

// The signature step: true when the client may go on.
bool CheckSignature(Peer& peer, const ServerConfig& config) {
  // A fresh seed for each connection means that a digest from an earlier connection does not match
  // here.
  const std::string seed = RandomBytes(32);
  WireMessage check;
  auto* current = check.mutable_auth_accepted_client_check()->mutable_client_current();
  current->set_hash_seed(seed);
  current->set_hash_type(bqprotomsg::HASH_SHA_256);
  if (!peer.Reply("authAccepted", check)) return false;
  WireMessagePtr signature = peer.Next();
  if (!signature) return false;
  if (!signature->has_client_signature()) {
    peer.SendError(Error::PROTOCOL, "expected ClientSignature");
    return false;
  }
  // Without a configured executable there is nothing to compare with, and any ClientSignature
  // message passes. Otherwise a file that cannot be hashed counts as a mismatch. The sizes are
  // compared first because CRYPTO_memcmp reads the same number of bytes from both buffers.
  if (!config.clientExecutable.empty()) {
    std::string expected;
    const std::string& got = signature->client_signature().client_signature();
    if (!SeededFileHash(config.clientExecutable, seed, &expected) ||
        got.size() != expected.size() ||
        CRYPTO_memcmp(got.data(), expected.data(), got.size()) != 0) {
      peer.log().Line(peer.who() + ": client signature does not match " + config.clientExecutable);
      peer.SendError(Error::CLIENT_CORRUPT, "client signature mismatch");
      return false;
    }
  }
  WireMessage valid;
  valid.mutable_client_signature_valid();
  return peer.Reply("signatureValid", valid);
}

}  // namespace

void ServeSession(Peer& peer, ServiceState& state, int number) {
  const ServerConfig& config = state.config();
  WireMessagePtr auth = peer.Next();
  if (!auth) return;
  std::string user;
  if (!auth->has_client_version_auth()) {
    peer.SendError(Error::PROTOCOL, "expected ClientVersionAuth");
    return;
  }
  if (!state.KnownSessionId(auth->client_version_auth().session_id(), &user)) {
    peer.SendError(Error::FAILED_AUTH, "unknown session");
    return;
  }
  // Asked only after the session id is accepted, so a refused connection does not use up one of
  // the configured upgrades.
  if (state.TakeUpgrade()) {
    peer.log().Line(peer.who() + ": ordering the mandatory upgrade " + config.upgradeFile);
    OrderUpgrade(peer, config.upgradeFile);
    return;
  }
  if (!CheckSignature(peer, config)) return;
  // Capabilities and machine factors come without replies.
  bool clientPrints = false;
  // The two messages may come in either order.
  for (int i = 0; i < 2; ++i) {
    WireMessagePtr next = peer.Next();
    if (!next) return;
    if (!next->has_client_capabilities() && !next->has_machine_factors()) {
      peer.SendError(Error::PROTOCOL, "expected ClientCapabilities and MachineFactors");
      return;
    }
    // On a MachineFactors message this reads the empty default ClientCapabilities, so the loop
    // does nothing.
    for (int disposition : next->client_capabilities().disposition_capabilities()) {
      clientPrints = clientPrints || disposition == bqprotomsg::TRANSCAP_PRINT;
    }
  }
  int replaced = 0;
  if (!RunManifestExchange(peer, config.pluginsFolder, &replaced)) return;
  WireMessage verified;
  for (const PluginEntry& plugin : config.plugins) {
    auto* entry = verified.mutable_manifest_verified()->add_plugins();
    entry->set_capability_type(static_cast<bqprotomsg::CapabilityType>(plugin.capabilityType));
    entry->set_filename(plugin.filename);
  }
  // Makes the field present even when no plug-ins are configured; without it the reply would be an
  // empty message.
  verified.mutable_manifest_verified();
  if (!peer.Reply("manifestVerified", verified)) return;

  auto session = std::make_shared<RunningSession>(peer, state, number, user);
  session->SetClientPrints(clientPrints);
  // Registered before Run, which returns only when the session is over, so console commands can
  // find it meanwhile.
  state.AddSession(number, session);
  session->Run();
  state.RemoveSession(number);
  // The console may still hold a pointer from FindSession, so the session is detached while the
  // caller's Peer still exists.
  session->Detach();
}
