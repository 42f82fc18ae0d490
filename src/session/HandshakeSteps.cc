// The handshake's steps after the authorisation: the client's signature, its capabilities,
// its machine factors; and the platform fields it shares with the launcher login.
#include <sys/utsname.h>

#include <cstdlib>
#include <string>

#include "factors/FactorCollection.h"
#include "proto/Clock.h"
#include "session/FileHash.h"
#include "session/Handshake.h"
#include "session/HandshakeIo.h"
#include "session/InstallFile.h"

namespace {

// The client executable, in the installation directory.
constexpr char CLIENT_EXECUTABLE_PATH[] = "./bqcli";

// A template because the two auth messages are separate generated types that share these setters.
// Architecture and system are constants, set before uname is called, so they are sent even if it
// fails; the version fields are then left unset.
template <class Auth>
void FillPlatform(Auth& auth) {
  auth.set_architecture(bqprotomsg::ARCH_I386);
  auth.set_os(bqprotomsg::OS_LINUX);
  struct utsname names {};
  if (uname(&names) != 0) return;
  const OsVersion version = ParseOsVersion(names.release);
  if (version.major) auth.set_os_version_major(*version.major);
  if (version.minor) auth.set_os_version_minor(*version.minor);
}

}  // namespace

OsVersion ParseOsVersion(const std::string& release) {
  OsVersion version;
  // atoi stops at the first character that is not a digit, so the "3." cut from "3.16.0" reads as
  // 3.
  if (release.size() >= 2) version.major = atoi(release.substr(0, 2).c_str());
  if (release.size() >= 4) {
    // The minor version starts after the dot, at index 2 behind a one-digit major and at index 3
    // behind a two-digit one. "3.16.0" gives "16", and "10.2.1" gives "2.", read as 2. The length
    // check above keeps both starts inside the text.
    const size_t from = version.major && *version.major <= 9 ? 2 : 3;
    version.minor = atoi(release.substr(from, 2).c_str());
  }
  return version;
}

void Handshake::FillPlatformFields(bqprotomsg::ClientVersionAuth& auth) { FillPlatform(auth); }

void Handshake::FillPlatformFields(bqprotomsg::LauncherAuth& auth) { FillPlatform(auth); }

// Hashes the executable on disk under the seed from the authorisation reply, sends the digest and
// waits for the verdict. True only for an explicit MSG_CLIENT_SIGNATURE_VALID. If the file cannot
// be hashed, nothing is sent. The path is relative, so the current directory must be the
// installation directory.
bool Handshake::SendClientSignature(
    SecureChannel& channel, const bqprotomsg::AuthAcceptedClientCheck::ClientCurrent& current) {
  // Always SHA-256, whatever hash_type says.
  uint8_t digest[FILE_HASH_BYTES];
  if (!GenerateFileHash(run_, CLIENT_EXECUTABLE_PATH, digest, current.hash_seed())) {
    RUN_LOG_ERROR(run_, "Failed to generate file hash for client.  Aborting.");
    return false;
  }
  WireMessage message;
  // The digest is raw bytes and may contain zeros, so its length is passed along.
  message.mutable_client_signature()->set_client_signature(digest, FILE_HASH_BYTES);
  DeriveMessageType(message);
  ShowProgressText(run_, "Validating Local Display Agent.\r\n");
  ShowProgressStep(run_, 2);
  RUN_LOG_STATUS(run_, "[2/9]Validating Local Display Agent");
  // A failed write shows as the missing reply.
  WriteTraced(run_, channel, message);
  WireMessagePtr reply = ReadTraced(run_, channel);
  if (!reply) {
    RUN_LOG_STATUS(run_, "Connection failed.  Aborting.");
    return false;
  }
  switch (reply->message_type()) {
    case bqprotomsg::MSG_CLIENT_SIGNATURE_VALID:
      ShowProgressText(run_, "Local Display Agent Verified.\r\n");
      ShowProgressStep(run_, 3);
      RUN_LOG_STATUS(run_, "[3/9]Local Display Agent Verified");
      return true;
    case bqprotomsg::MSG_ERROR:
      RUN_LOG_INFO(run_, "SendClientSignature() showing error message.");
      // As in the authorisation step, the hook records what the user sees, and false just stops
      // the handshake.
      hooks_.serverError(reply->error());
      return false;
    default:
      RUN_LOG_ERROR(run_, "Client signature valid message not received.  Received type "
                              << MessageTypeName(*reply) << " instead.  Exiting.");
      return false;
  }
}

// No reply is awaited, so true means only that the write succeeded. Saving is always announced,
// printing only on request.
bool Handshake::SendClientCapabilities(SecureChannel& channel, bool printCapable) {
  ShowProgressText(run_, "Sending client capabilities.\r\n");
  RUN_LOG_INFO(run_, "Sending client capabilities.");
  WireMessage message;
  bqprotomsg::ClientCapabilities& capabilities = *message.mutable_client_capabilities();
  capabilities.add_capabilities(bqprotomsg::CAP_DISPLAY_RDP);
  capabilities.add_capabilities(bqprotomsg::CAP_MULTI_DISPLAY);
  capabilities.add_disposition_capabilities(bqprotomsg::TRANSCAP_SAVE);
  if (printCapable) capabilities.add_disposition_capabilities(bqprotomsg::TRANSCAP_PRINT);
  DeriveMessageType(message);
  return WriteTraced(run_, channel, message);
}

// Takes the factor texts from the store, collecting them first if that has not been done, and
// sends them as two blocks. Missing factors do not stop the handshake.
bool Handshake::SendMachineFactors(SecureChannel& channel, bool launcherMode) {
  ShowProgressText(run_, "Collecting Factors.\r\n");
  ShowProgressStep(run_, 4);
  RUN_LOG_STATUS(run_, (launcherMode ? "" : "[4/9]") << "Collecting Factors");
  std::optional<MachineFactorStore::Texts> texts;
  if (factors_.Collected()) {
    RUN_LOG_INFO(run_, "Factors already collected, not re-collecting.");
    texts = factors_.ReadyTexts();
  } else {
    Stopwatch stopwatch;
    stopwatch.Start();
    // Called as a plain function, on the handshake's own thread, in spite of its name. The
    // stopwatch therefore covers the time spent in it as well as the wait.
    CollectMachineFactorsThreadProc(factors_);
    // Gives up once every collection has failed: the handshake goes on with empty blocks.
    texts = factors_.WaitForTexts();
    RUN_LOG_INFO(
        run_, "Waited " << stopwatch.Elapsed() << " seconds for machine identification to finish.");
  }
  // With no texts, two empty ones take their place, so the blocks sent are just "}" and "{".
  if (!texts) texts.emplace();
  // One brace is added to each text: "a" becomes "a}" in the immutable block, and "b" becomes "{b"
  // in the mutable one. The results are kept in members so that the accessors return exactly what
  // was put in the message.
  sentImmutable_ = texts->immutableText + "}";
  sentMutable_ = "{" + texts->mutableText;
  WireMessage message;
  auto* immutableBlock = message.mutable_machine_factors()->add_factor_blocks();
  immutableBlock->set_factor_type(bqprotomsg::MachineFactors::FactorBlock::IMMUTABLE);
  immutableBlock->set_factor_data(sentImmutable_);
  auto* mutableBlock = message.mutable_machine_factors()->add_factor_blocks();
  mutableBlock->set_factor_type(bqprotomsg::MachineFactors::FactorBlock::MUTABLE);
  mutableBlock->set_factor_data(sentMutable_);
  DeriveMessageType(message);
  WriteTraced(run_, channel, message);  // the result is not looked at
  return true;
}
