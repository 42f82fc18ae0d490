// The handshake with the session server, before any channel thread runs: the client's version
// and session, the signature of its executable (or a new executable to install), its
// capabilities and machine factors, and the repair of its own files from the server's manifest,
// which ends by naming the plug-ins to load.
#ifndef BQCLI_SESSION_HANDSHAKE_H_
#define BQCLI_SESSION_HANDSHAKE_H_

#include <functional>
#include <optional>
#include <string>

#include "bqmsg.pb.h"
#include "factors/MachineFactorStore.h"
#include "media/MediaRelays.h"
#include "net/SecureChannel.h"
#include "run/RunContext.h"
#include "session/ClientManifest.h"

// What the handshake hands to the layers above it: the launcher's handling of a server Error
// (it becomes the pending error the user is shown). Must be set.
struct HandshakeHooks {
  std::function<void(const bqprotomsg::Error&)> serverError;
};

// What a handshake sends about the session it joins.
struct HandshakeRequest {
  std::string sessionId;      // the client auth key; never logged in the clear
  std::string inviteCode;     // sent only when longer than one character
  bool launcherMode = false;  // the session came from a launcher login
  bool printCapable = false;
};

// The kernel release's first characters as the platform's major and minor version: "3.16.0"
// gives 3 and 16, "10.2.1" gives 10 and 2. A value is missing when the text is too short.
struct OsVersion {
  std::optional<int> major;
  std::optional<int> minor;
};
OsVersion ParseOsVersion(const std::string& release);

// Owned by Main; the run context, the factors and the media outlive it. Every operation runs on
// the one thread that owns the connection while no channel thread runs: messages are written
// directly on the channel and replies read synchronously from it.
class Handshake {
 public:
  Handshake(RunContext& run, MachineFactorStore& factors, MediaRelays& media, HandshakeHooks hooks);
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  // The whole handshake over a connected channel; true when every step succeeded and the
  // plug-ins the server named are loaded. A failed step has logged its reason and, where the
  // user is told, recorded the pending error.
  bool ServerHandshake(SecureChannel& channel, const HandshakeRequest& request);

  // Pieces the launcher login uses as well.
  bool SendMachineFactors(SecureChannel& channel, bool launcherMode);
  bool ReadManifest(SecureChannel& channel, bool launcherMode);
  static void FillPlatformFields(bqprotomsg::ClientVersionAuth& auth);
  static void FillPlatformFields(bqprotomsg::LauncherAuth& auth);

  // The entry point for a CertFile that arrives during a session: installed into "./" without
  // a signature report. Runs on the channel receive thread; true when the file is in place.
  bool InstallSessionCertFile(const bqprotomsg::CertFile& file);

  // The factor blocks the last SendMachineFactors wrote (handshake's thread).
  const std::string& SentImmutableBlock() const { return sentImmutable_; }
  const std::string& SentMutableBlock() const { return sentMutable_; }
  // The manifest exchange and its seed table (handshake's thread).
  ClientManifest& manifest() { return manifest_; }

  // The pieces of ServerHandshake, in their order.
  WireMessagePtr SendClientAuth(SecureChannel& channel, const HandshakeRequest& request);
  WireMessagePtr GetAuthorizationStatus(SecureChannel& channel);
  bool SendClientSignature(SecureChannel& channel,
                           const bqprotomsg::AuthAcceptedClientCheck::ClientCurrent& current);
  bool SendClientCapabilities(SecureChannel& channel, bool printCapable);

 private:
  // Installs the executable of an upgrade order; the handshake ends after it either way.
  void InstallUpgrade(const bqprotomsg::AuthAcceptedClientCheck::ClientUpgrade& upgrade);

  RunContext& run_;
  MachineFactorStore& factors_;
  MediaRelays& media_;
  const HandshakeHooks hooks_;
  ClientManifest manifest_;
  std::string sentImmutable_;
  std::string sentMutable_;
};

#endif  // BQCLI_SESSION_HANDSHAKE_H_
