/*
 * Carries out the manifest step of the connection handshake. The server's manifest names files,
 * each with a seed; each name is answered with a seeded hash of the local file or with a request
 * for a new copy. Files the server then sends are installed and their hashes reported with the
 * seeds kept in seeds_, until the server declares the manifest verified and the plugins it lists
 * are loaded. ReadManifest drives these steps in that order over one channel. In launcher mode
 * they work on the client's own folder, otherwise on the plugins folder.
 */
#include "session/ClientManifest.h"

#include <filesystem>

#include "proto/Clock.h"
#include "session/FileHash.h"
#include "session/HandshakeIo.h"
#include "session/InstallFile.h"
#include "session/ServerNames.h"

ClientManifest::ClientManifest(RunContext& run, MediaRelays& media,
                               std::function<void(const bqprotomsg::Error&)> serverError)
    : run_(run), media_(media), serverError_(std::move(serverError)) {}

// Null means the manifest did not name the file, which differs from a seed that is empty. The
// pointer leads into seeds_, so it must not be kept past the next manifest.
const std::string* ClientManifest::SeedFor(const std::string& name) const {
  const auto found = seeds_.find(name);
  return found == seeds_.end() ? nullptr : &found->second;
}

bool ClientManifest::ReadManifest(SecureChannel& channel, bool launcherMode) {
  WireMessagePtr message = channel.ReadMessage();
  if (!message) {
    RUN_LOG_ERROR(run_, "Did not receive reply from server.  Aborting.");
    // Outside launcher mode this replaces an error already pending; in launcher mode the earlier
    // error is kept.
    run_.SetError("Did not receive file manifest reply from server.", "Session aborted.",
                  /*force=*/!launcherMode, /*clientUpdated=*/false, 0);
    return false;
  }
  switch (message->message_type()) {
    case bqprotomsg::MSG_ERROR:
      TraceMessage(run_.outgoingQueue, *message);
      serverError_(message->error());
      return false;
    case bqprotomsg::MSG_MANIFEST:
      RUN_LOG_INFO(run_, "File manifest received from server.  Size: " << message->ByteSizeLong());
      RUN_LOG_DEBUG(run_, "cwd is " << CurrentDirectory());
      TraceMessage(run_.outgoingQueue, *message);
      // A file that cannot be hashed is no failure at this point: it is requested again, and the
      // server's later verdict decides.
      ProcessManifest(channel, message->manifest(), launcherMode);
      if (!launcherMode) CheckUnauthorizedFiles();
      // Frees the manifest before the wait for the server's files. The seeds needed from here on
      // were copied into seeds_, so nothing below may read message.
      message.reset();
      return GetManifestVerificationStatus(channel, launcherMode);
    default:
      TraceMessage(run_.outgoingQueue, *message);
      RUN_LOG_ERROR(run_, "Client file manifest not received.  Received type "
                              << MessageTypeName(*message) << " instead.  Exiting.");
      run_.SetError("Client file manifest not received.", "Session aborted.",
                    /*force=*/!launcherMode, /*clientUpdated=*/false, 0);
      return false;
  }
}

bool ClientManifest::ProcessManifest(SecureChannel& channel, const bqprotomsg::Manifest& manifest,
                                     bool launcherMode) {
  ShowProgressText(run_, "Validating Files.\r\n");
  ShowProgressStep(run_, 5);
  RUN_LOG_STATUS(run_, "[5/9]Validating Files (" << manifest.items_size() << ")");
  Stopwatch stopwatch;
  stopwatch.Start();
  // Seeds of an earlier manifest never sign a file of this one.
  seeds_.clear();
  const std::string folder = launcherMode ? CLIENT_FOLDER : PLUGINS_FOLDER;
  for (const bqprotomsg::Manifest::ManifestItem& item : manifest.items()) {
    const std::string& name = item.filename();
    RUN_LOG_INFO(run_, "Adding file " << name << " to manifest.");
    // Kept for ReportSignature, which needs the same seed when a new copy of this file arrives. If
    // a name occurs twice, the later seed replaces the earlier one.
    seeds_[name] = item.hash_seed();
    uint8_t digest[FILE_HASH_BYTES];
    bool hashed = false;
    // The name comes from the server and is about to become part of a path, so it is checked
    // before the disk is touched.
    if (!IsNameInsideFolder(name)) {
      RUN_LOG_ERROR(run_,
                    "Refusing file name \"" << name << "\": it must stay inside " << folder << ".");
    } else {
      // The two parts are joined as they are, so the folder constant has to end with its own
      // separator.
      hashed = GenerateFileHash(run_, folder + name, digest, item.hash_seed());
    }
    // Written without a message type, each at once and without waiting for a reply.
    WireMessage answer;
    // Each item gets exactly one answer. A refused name takes the second branch as well, because
    // hashed is still false.
    if (hashed) {
      RUN_LOG_DEBUG(run_, "Sending plugin signature for file " << name << " as " << name << ".");
      auto* signature = answer.mutable_file_signature();
      signature->set_name(name);
      // The length is passed because the digest is raw bytes; a zero byte inside it must not end
      // the value.
      signature->set_signature(digest, FILE_HASH_BYTES);
    } else {
      RUN_LOG_INFO(run_, "Failed to generate plugin signature for file "
                             << name << ".  Requesting new copy as " << name << ".");
      answer.mutable_client_request_file()->set_name(name);
    }
    WriteTraced(run_, channel, answer);
  }
  RUN_LOG_INFO(run_,
               "Processing all files in manifest took " << stopwatch.Elapsed() << " seconds.");
  return true;
}

bool ClientManifest::CheckUnauthorizedFiles() {
  RUN_LOG_INFO(run_, "Checking for unauthorized files.");
  return true;
}

// Hashes the file at path but reports it under name, the key the manifest gave it. Without a seed
// for that name, or when hashing fails, nothing is sent and the caller gets false.
bool ClientManifest::ReportSignature(SecureChannel& channel, const std::string& name,
                                     const std::string& path) {
  const std::string* seed = SeedFor(name);
  if (seed == nullptr) {
    RUN_LOG_ERROR(run_, "Error: Could not retrieve salt provided in manifest for file "
                            << name << ".  Aborting.");
    return false;
  }
  uint8_t digest[FILE_HASH_BYTES];
  if (!GenerateFileHash(run_, path, digest, *seed)) {
    RUN_LOG_ERROR(run_, "File hash compare failed for " << name << ".  Aborting.");
    return false;
  }
  WireMessage report;
  report.mutable_file_signature()->set_name(name);
  report.mutable_file_signature()->set_signature(digest, FILE_HASH_BYTES);
  WriteTraced(run_, channel, report);
  return true;
}

bool ClientManifest::InstallReceived(SecureChannel& channel, const WireMessage& message,
                                     bool launcherMode) {
  // Holds channel by reference, so it must not be called after InstallReceived has returned.
  const SignatureReport report = [this, &channel](const std::string& name,
                                                  const std::string& path) {
    return ReportSignature(channel, name, path);
  };
  if (message.message_type() == bqprotomsg::MSG_FILE_TRANSFER) {
    const bqprotomsg::FileTransfer& file = message.file_transfer();
    return InstallTransferredFile(run_, file.name(), file.contents(), /*intoPlugins=*/!launcherMode,
                                  report);
  }
  // The caller lets only two types through, so what is not a file transfer is a certificate file
  // here.
  const bqprotomsg::CertFile& file = message.cert_file();
  // Outside launcher mode a certificate file is installed with an empty callback, so no signature
  // is reported through ReportSignature.
  return InstallCertFile(run_, file.name(), file.contents(),
                         launcherMode ? report : SignatureReport());
}

bool ClientManifest::GetManifestVerificationStatus(SecureChannel& channel, bool launcherMode) {
  RUN_LOG_INFO(run_, "Checking for manifest verified message.");
  ShowProgressText(run_, "Preparing Secure Application Environment.\r\n");
  ShowProgressStep(run_, 6);
  RUN_LOG_STATUS(run_, "[6/9]Preparing Secure Application Environment");
  RUN_LOG_INFO(run_, "Looking for manifest verification.");
  // The number of files is not announced, so the loop installs whatever arrives. It ends with the
  // verified message, a lost connection, a failed install or a message of another type.
  for (;;) {
    WireMessagePtr message = ReadTraced(run_, channel);
    if (!message) {
      // SetError writes the client-updated mark even when it keeps an earlier error, so the
      // current value is read and passed back in.
      RUN_LOG_STATUS(run_, "Connection to server failed.  Aborting.");
      // A file replaced before the loss still needs the restart: the mark stays.
      run_.SetError("Disconnected", "Your Brisolt session has been disconnected.",
                    /*force=*/false, run_.error.ClientUpdated(), 0);
      return false;
    }
    const int type = message->message_type();
    if (type == bqprotomsg::MSG_FILE_TRANSFER || type == bqprotomsg::MSG_CERT_FILE) {
      if (!InstallReceived(channel, *message, launcherMode)) {
        RUN_LOG_ERROR(run_, "Failed to process file download.  Manifest verification failed.");
        return false;
      }
      continue;
    }
    if (type != bqprotomsg::MSG_MANIFEST_VERIFIED) {
      RUN_LOG_ERROR(run_, "Manifest verified message not received.  Received type "
                              << MessageTypeName(*message) << " instead.  Exiting.");
      if (type == bqprotomsg::MSG_ERROR) {
        RUN_LOG_INFO(run_, "GetManifestVerificationStatus() showing error message.");
        serverError_(message->error());
      }
      return false;
    }
    RUN_LOG_INFO(run_, "Server reports file manifest verified.");
    ShowProgressText(run_, "Loading Secure Remote Browser.\r\n");
    ShowProgressStep(run_, 7);
    // ClearError also resets the client-updated mark. Launcher mode skips it, so a mark set while
    // files were being replaced is still there afterwards.
    if (!launcherMode) run_.ClearError();
    RUN_LOG_STATUS(run_, "[7/9]Loading Secure Remote Browser");
    return LoadVerifiedPlugins(message->manifest_verified(), launcherMode);
  }
}

bool ClientManifest::LoadVerifiedPlugins(const bqprotomsg::ManifestVerified& verified,
                                         bool launcherMode) {
  // Collects only the entries whose names pass the check; with three entries and one refused, the
  // other two are still loaded.
  bqprotomsg::ManifestVerified loadable;
  for (const bqprotomsg::ManifestVerified::Plugin& entry : verified.plugins()) {
    if (IsNameInsideFolder(entry.filename())) {
      *loadable.add_plugins() = entry;
    } else {
      RUN_LOG_ERROR(run_, "Refusing file name \"" << entry.filename() << "\": it must stay inside "
                                                  << PLUGINS_FOLDER << ".");
    }
  }
  // Counted after the filter, so a list whose names were all refused is treated like an empty one:
  // fine in launcher mode, a failure otherwise.
  if (loadable.plugins_size() == 0) {
    if (launcherMode) return true;
    RUN_LOG_ERROR(
        run_, "Manifest verified message doesn't contain any plugin types to start.  Aborting.");
    return false;
  }
  media_.LoadManifestPlugins(loadable);
  return true;
}
