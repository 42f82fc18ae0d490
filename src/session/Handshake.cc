#include "session/Handshake.h"

Handshake::Handshake(RunContext& run, MachineFactorStore& factors, MediaRelays& media,
                     HandshakeHooks hooks)
    : run_(run), factors_(factors), media_(media), hooks_(std::move(hooks)) {}

bool Handshake::ServerHandshake(SecureChannel&, const HandshakeRequest&) {
  RUN_LOG_ERROR(run_, "The server handshake is not part of this build.");
  return false;
}

bool Handshake::SendMachineFactors(SecureChannel&, bool) { return true; }

bool Handshake::ReadManifest(SecureChannel&, bool) { return false; }

void Handshake::FillPlatformFields(bqprotomsg::ClientVersionAuth&) {}

void Handshake::FillPlatformFields(bqprotomsg::LauncherAuth&) {}
