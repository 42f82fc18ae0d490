// The handshake with the session server, before any channel thread runs: the client's version
// and session, the signature of its executable (or a new executable to install), its
// capabilities and machine factors, and the repair of its own files from the server's manifest,
// which ends by naming the plug-ins to load.
#ifndef BQCLI_SESSION_HANDSHAKE_H_
#define BQCLI_SESSION_HANDSHAKE_H_

#include <functional>
#include <string>

#include "bqmsg.pb.h"
#include "factors/MachineFactorStore.h"
#include "media/MediaRelays.h"
#include "net/SecureChannel.h"
#include "run/RunContext.h"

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

 private:
  RunContext& run_;
  MachineFactorStore& factors_;
  MediaRelays& media_;
  const HandshakeHooks hooks_;
};

#endif  // BQCLI_SESSION_HANDSHAKE_H_
