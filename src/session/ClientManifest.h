// The check and repair of the client's own files from the server's manifest: a seeded hash
// of each listed file (or a request for a copy), the copies installed, and the server's
// verdict naming the plug-ins to load.
#ifndef BQCLI_SESSION_CLIENT_MANIFEST_H_
#define BQCLI_SESSION_CLIENT_MANIFEST_H_

#include <functional>
#include <map>
#include <string>

#include "bqmsg.pb.h"
#include "media/MediaRelays.h"
#include "net/SecureChannel.h"
#include "run/RunContext.h"

// Owned by the Handshake. Runs on the one thread that owns the connection while no channel
// thread runs; the seed table is used on that thread only.
class ClientManifest {
 public:
  // serverError turns a server Error into the pending error the user is shown.
  ClientManifest(RunContext& run, MediaRelays& media,
                 std::function<void(const bqprotomsg::Error&)> serverError);
  ClientManifest(const ClientManifest&) = delete;
  ClientManifest& operator=(const ClientManifest&) = delete;

  // Reads the Manifest, answers it and runs the repair up to ManifestVerified. launcherMode:
  // the files are the client's own in "./" (else plug-ins in "./plugins/"), failures are
  // recorded without force, and no plug-in need be named. False after the failure's lines.
  bool ReadManifest(SecureChannel& channel, bool launcherMode);

  // The steps, for the tests.
  bool ProcessManifest(SecureChannel& channel, const bqprotomsg::Manifest& manifest,
                       bool launcherMode);
  bool CheckUnauthorizedFiles();
  bool GetManifestVerificationStatus(SecureChannel& channel, bool launcherMode);

  // The seed the last manifest gave name, or null.
  const std::string* SeedFor(const std::string& name) const;

 private:
  // Installs a FileTransfer or CertFile read during the repair; true when it is in place.
  bool InstallReceived(SecureChannel& channel, const WireMessage& message, bool launcherMode);
  // The hash of the installed copy under its manifest seed, written as a FileSignature.
  bool ReportSignature(SecureChannel& channel, const std::string& name, const std::string& path);
  // Loads the plug-ins verified names; false when none may be loaded in a session.
  bool LoadVerifiedPlugins(const bqprotomsg::ManifestVerified& verified, bool launcherMode);

  RunContext& run_;
  MediaRelays& media_;
  const std::function<void(const bqprotomsg::Error&)> serverError_;
  // File name -> the hash_seed of its manifest item; emptied at the start of each manifest.
  std::map<std::string, std::string> seeds_;
};

#endif  // BQCLI_SESSION_CLIENT_MANIFEST_H_
