/*
 * Drives the client's side of the handshake as a fixed sequence on one channel: authorisation,
 * executable signature, capabilities, machine factors, manifest. The authorisation reply carries
 * the hash seed that the signature step needs, so that reply is passed from one step to the next.
 * A null or false result ends the sequence at once. An upgrade order also ends it, even when the
 * install succeeds, because the running process is still the old executable. A server Error goes
 * to the hook, while failures found here are logged and, in several cases, recorded in the run
 * context.
 */
#include "session/Handshake.h"

#include <ctime>
#include <string>

#include "BuildConfig.h"
#include "proto/Clock.h"
#include "session/HandshakeIo.h"
#include "session/InstallFile.h"

namespace {

constexpr int32_t PROTOCOL_VERSION = 1;
constexpr int32_t CLIENT_VERSION = 9999;

// Local time of day as year, month, day, hour and minute: twelve digits, no seconds.
std::string LocalDateTime() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char text[32];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 are written as 2024 and 03. The zero
  // padding keeps each field at a fixed width.
  snprintf(text, sizeof text, "%04d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min);
  return text;
}

}  // namespace

// Members are initialised in the order of their declaration, so hooks_ is already filled when
// manifest_ copies serverError from it. The parameter hooks has been moved from by then and must
// not be used in its place.
Handshake::Handshake(RunContext& run, MachineFactorStore& factors, MediaRelays& media,
                     HandshakeHooks hooks)
    : run_(run),
      factors_(factors),
      media_(media),
      hooks_(std::move(hooks)),
      manifest_(run, media, hooks_.serverError) {}

bool Handshake::ServerHandshake(SecureChannel& channel, const HandshakeRequest& request) {
  RUN_LOG_DEBUG(run_, "Starting server handshake process.");
  Stopwatch whole;
  whole.Start();
  Stopwatch step;
  step.Start();
  WireMessagePtr accepted = SendClientAuth(channel, request);
  if (!accepted) return false;
  RUN_LOG_DEBUG(run_, "Exchange auth key took " << step.Elapsed() << " seconds.");

  step.Start();
  // client_current is a reference into the accepted message, so the message must live until this
  // call returns and is released only afterwards.
  const bool signatureValid =
      SendClientSignature(channel, accepted->auth_accepted_client_check().client_current());
  accepted.reset();
  if (!signatureValid) return false;
  RUN_LOG_DEBUG(run_, "Exchange client signature message took " << step.Elapsed() << " seconds.");

  step.Start();
  if (!SendClientCapabilities(channel, request.printCapable)) return false;
  RUN_LOG_DEBUG(run_, "Send client capabilities took " << step.Elapsed() << " seconds.");

  // The result is not tested because SendMachineFactors returns true even after a failed write. A
  // connection lost here has to show in the manifest step.
  SendMachineFactors(channel, request.launcherMode);
  RUN_LOG_DEBUG(run_, "sent machine factors ok");
  RUN_LOG_DEBUG(run_, "Immutable Machine Factors: " << sentImmutable_);
  RUN_LOG_DEBUG(run_, "Mutable Machine Factors: " << sentMutable_);

  step.Start();
  // The manifest is read in plug-in mode whatever request.launcherMode says. That flag reaches
  // only SendMachineFactors, where it drops the step number from a status line.
  if (!ReadManifest(channel, /*launcherMode=*/false)) {
    RUN_LOG_DEBUG(run_, "failed ReadManifest");
    return false;
  }
  RUN_LOG_DEBUG(run_, "Read and process manifest took " << step.Elapsed() << " seconds.");
  RUN_LOG_INFO(run_, "Server handshake process took " << whole.Elapsed() << " seconds.");
  return true;
}

// A non-null result is always a reply that has client_current, which is why ServerHandshake reads
// that field without a check. Null covers a failed write, a server Error, an unusable reply and an
// upgrade order alike.
WireMessagePtr Handshake::SendClientAuth(SecureChannel& channel, const HandshakeRequest& request) {
  // The key itself goes neither to the log nor to its server copy.
  RUN_LOG_INFO(run_, "Sending client auth key " << std::string(request.sessionId.size(), '*')
                                                << " to server.");
  WireMessage message;
  bqprotomsg::ClientVersionAuth& auth = *message.mutable_client_version_auth();
  auth.set_protocol_version(PROTOCOL_VERSION);
  auth.set_client_version(CLIENT_VERSION);
  FillPlatformFields(auth);
  auth.set_session_id(request.sessionId);
  auth.set_datetime(LocalDateTime());
  auth.set_timezone("   ");
  if (request.inviteCode.size() > 1) auth.set_invite_code(request.inviteCode);
  auth.set_client_update_policy(bqprotomsg::CLIENTUPDATEPOLICY_CHANNEL_UPDATE);
  auth.set_client_version_string(CLIENT_VERSION_STRING);
  DeriveMessageType(message);
  if (!WriteTraced(run_, channel, message)) {
    ShowProgressText(run_, "Could not send client auth message.\r\n");
    RUN_LOG_ERROR(run_, "Could not send client auth message.  Aborting...");
    return nullptr;
  }
  return GetAuthorizationStatus(channel);
}

// Reads exactly one message and sorts it. Only an acceptance with client_current is handed back;
// the other outcomes are dealt with here and give null.
WireMessagePtr Handshake::GetAuthorizationStatus(SecureChannel& channel) {
  RUN_LOG_INFO(run_, "Reading authorization status.");
  WireMessagePtr reply = ReadTraced(run_, channel);
  if (!reply) {
    RUN_LOG_ERROR(run_, "Connection failure reading auth status message.  Aborting...");
    run_.SetError("Connection failure getting authorization status.", "Connection failed.",
                  /*force=*/true, /*clientUpdated=*/false, 0);
    return nullptr;
  }
  switch (reply->message_type()) {
    case bqprotomsg::MSG_ERROR:
      RUN_LOG_INFO(run_, "GetAuthorizationStatus() showing error message.");
      // The hook turns the Error into what the user is shown, so no error is set here as well.
      hooks_.serverError(reply->error());
      return nullptr;
    case bqprotomsg::MSG_AUTH_ACCEPTED_CLIENT_CHECK: {
      const bqprotomsg::AuthAcceptedClientCheck& check = reply->auth_accepted_client_check();
      // An acceptance must say either that the client is current or that it is to be upgraded.
      // With neither there is no seed to sign with and no executable to install.
      if (!check.has_client_current() && !check.has_client_upgrade()) {
        RUN_LOG_ERROR(run_, "Got a bad AuthAcceptedClientCheck");
        return nullptr;
      }
      RUN_LOG_DEBUG(run_, "Received auth status message ("
                              << (check.has_client_current() ? "C" : "U") << ")");
      // client_current is looked at first, so an upgrade is installed only when it is absent.
      if (check.has_client_current()) {
        RUN_LOG_INFO(run_, "Client version is good.  Proceeding.");
        return reply;
      }
      InstallUpgrade(check.client_upgrade());
      // Null even after a successful install: the session cannot go on in the old process.
      return nullptr;
    }
    default:
      RUN_LOG_ERROR(run_, "Auth status message not received.  Received type "
                              << MessageTypeName(*reply) << " instead.  Aborting connection.");
      run_.SetError("Authorization status message not received.", "Connection failed.",
                    /*force=*/true, /*clientUpdated=*/false, 0);
      return nullptr;
  }
}

// Returns nothing because the caller stops either way. The outcome travels in the pending error:
// the install's own on failure, or the one with clientUpdated set on success.
void Handshake::InstallUpgrade(const bqprotomsg::AuthAcceptedClientCheck::ClientUpgrade& upgrade) {
  ShowProgressText(run_, "Mandatory client upgrade required.\r\n");
  RUN_LOG_STATUS(run_, "Mandatory client upgrade required.");
  RUN_LOG_DEBUG(run_, "Client size is " << upgrade.client_code().size() << " bytes.");
  RUN_LOG_INFO(run_, "Renaming client executable so it can be replaced.");
  // The bytes go to disk as they came; the compression type is not interpreted. The new
  // executable is never run by this process: the user restarts the client.
  if (!InstallTransferredFile(run_, CLIENT_EXECUTABLE_NAME, upgrade.client_code(),
                              /*intoPlugins=*/false, SignatureReport())) {
    return;  // the install's failure stays the pending error
  }
  RUN_LOG_INFO(run_, "The Brisolt client has been updated.");
  ShowProgressText(run_, "The Brisolt client has been updated.\r\n");
  RUN_LOG_INFO(run_, "Please close and restart Brisolt.");
  // Success is reported through SetError too, since the handshake ends without a session and the
  // user has to be told to relaunch. clientUpdated tells this case from a real failure.
  run_.SetError("The Brisolt client has been updated.", "Please close and relaunch.",
                /*force=*/true, /*clientUpdated=*/true, 0);
  ShowProgressText(run_, "Please close and restart Brisolt.\r\n");
  if (run_.gui != nullptr) run_.gui->SetRestartRequired(1);
}

bool Handshake::ReadManifest(SecureChannel& channel, bool launcherMode) {
  return manifest_.ReadManifest(channel, launcherMode);
}

// Works through run_ and leaves manifest_ alone: the seed table belongs to the handshake's thread,
// and this runs on the receive thread.
bool Handshake::InstallSessionCertFile(const bqprotomsg::CertFile& file) {
  return InstallCertFile(run_, file.name(), file.contents(), SignatureReport());
}
