/*
 * Takes one client through a login in a fixed order: user, machine factors, client files, one-time
 * code where the user needs one, and last the session. Each step reads with Peer::Next or writes
 * with Peer::Reply, and a null or false result ends the conversation at once. Refusals send an
 * Error and return, so a session id is issued only after every earlier step has passed.
 */
#include "server/LaunchConversation.h"

#include <openssl/crypto.h>

#include "server/FileManifest.h"

namespace {

using bqprotomsg::Error;

// The result points into config.users, so it stays valid only while that vector is left unchanged.
const UserConfig* FindUser(const ServerConfig& config, const std::string& name) {
  for (const UserConfig& user : config.users) {
    if (user.name == name) return &user;
  }
  return nullptr;
}

// The device list is repeated in a retry; only the reason fields tell a retry from the first
// request.
WireMessage OobRequired(const UserConfig& user, bool retry) {
  WireMessage message;
  auto* oob = message.mutable_oob_required();
  if (retry) {
    oob->mutable_oob_info()->set_reason_code(bqprotomsg::OOBRequired::OOBInfo::OOB_ERROR);
    oob->mutable_oob_info()->set_reason_text("That code was not right.");
  }
  for (const OobDevice& device : user.devices) {
    auto* entry = oob->add_devices();
    entry->set_name(device.name);
    for (int kind : device.kinds) {
      entry->add_capabilities(static_cast<bqprotomsg::OOBCapability>(kind));
    }
  }
  return message;
}

// A six-digit code from the random generator.
std::string RandomCode() {
  const std::string bytes = RandomBytes(4);
  uint32_t value = 0;
  // The loop variable is unsigned so that a byte above 127 cannot sign-extend into the higher
  // bits. Bytes 00 00 00 2A give 42, which the padding below turns into "000042".
  for (unsigned char c : bytes) value = value << 8 | c;
  std::string code = std::to_string(value % 1000000);
  return std::string(6 - code.size(), '0') + code;
}

bool SameCode(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The code exchange: true once the client entered the right code.
bool CheckOneTimeCode(Peer& peer, ServiceState& state, const UserConfig& user) {
  if (user.devices.empty()) {
    peer.SendError(Error::OOB_NODEVICES, "no devices for " + user.name);
    return false;
  }
  if (!peer.Reply("oobRequired", OobRequired(user, /*retry=*/false))) return false;
  // Stays empty for a user without a fixed code until the client has chosen a device.
  std::string code = user.code;
  int wrong = 0;
  for (;;) {
    WireMessagePtr message = peer.Next();
    if (!message) return false;
    if (message->has_oob_type_select()) {
      // A (re)sent choice: with no fixed code, a new one "goes out" through the log.
      if (user.code.empty()) {
        code = RandomCode();
        state.log().Line("one-time code for " + user.name + " (" +
                         message->oob_type_select().device_name() + "): " + code);
      }
      // A choice gets no reply and leaves the count of wrong codes as it was, so choosing again
      // does not earn more attempts.
      continue;
    }
    if (!message->has_oob_code_entry()) {
      peer.SendError(Error::PROTOCOL, "expected a one-time code");
      return false;
    }
    // Without the check for empty, an empty entry sent before any choice would equal the code not
    // yet made. As it is, such an entry counts as wrong.
    if (!code.empty() && SameCode(message->oob_code_entry().code(), code)) return true;
    // With oobAttempts at 2, the first wrong code makes the count 1 and brings a new request; the
    // second makes it 2 and ends the login.
    if (++wrong >= state.config().oobAttempts) {
      peer.SendError(Error::OOB_TOOMANY, "too many wrong codes");
      return false;
    }
    if (!peer.Reply("oobRequired", OobRequired(user, /*retry=*/true))) return false;
  }
}

}  // namespace

void ServeLaunch(Peer& peer, ServiceState& state) {
  const ServerConfig& config = state.config();
  WireMessagePtr auth = peer.Next();
  if (!auth) return;
  if (!auth->has_launcher_auth()) {
    peer.SendError(Error::PROTOCOL, "expected LauncherAuth");
    return;
  }
  const UserConfig* user = FindUser(config, auth->launcher_auth().user_name());
  if (user == nullptr) {
    peer.SendError(Error::USER_NOT_FOUND, "no such user");
    return;
  }
  if (user->locked) {
    peer.SendError(Error::USER_LOCKED, user->lockReason);
    return;
  }
  WireMessagePtr factors = peer.Next();
  if (!factors) return;
  // Only the presence of the factors is checked here; their contents do not affect the login.
  if (!factors->has_machine_factors()) {
    peer.SendError(Error::PROTOCOL, "expected MachineFactors");
    return;
  }
  int replaced = 0;
  if (!RunManifestExchange(peer, config.clientFilesFolder, &replaced)) return;
  WireMessage verified;
  // The message has no fields to fill in; touching it is what marks it as present.
  verified.mutable_manifest_verified();
  if (!peer.Reply("manifestVerified", verified)) return;
  if (replaced > 0 && config.closeAfterRepair) {
    peer.log().Line(peer.who() + ": replaced " + std::to_string(replaced) +
                    " client files; closing as configured");
    return;
  }
  if (user->oobRequired && !CheckOneTimeCode(peer, state, *user)) return;

  WireMessage established;
  auto* session = established.mutable_session_established();
  session->set_session_id(state.IssueSessionId(user->name));
  session->set_connect_host(config.sessionHost);
  // Kept as configured, ports above 65535 included: the client's handling of them is tested.
  session->set_connect_port(static_cast<int32_t>(state.AdvertisedSessionPort()));
  if (!peer.Reply("sessionEstablished", established)) return;
  peer.log().Line(peer.who() + ": session granted to " + user->name);
  // The client may keep the connection a while; answer its timestamps until it goes.
  while (peer.Next()) {
  }
}
