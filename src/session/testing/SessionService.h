// Test support: the stand-in service set up for a session handshake with our own plug-ins.
// Needs BQ_PLUGIN_DIR (the build's plugins/ folder).
#ifndef BQCLI_SESSION_TESTING_SESSION_SERVICE_H_
#define BQCLI_SESSION_TESTING_SESSION_SERVICE_H_

#include "server/testing/ScriptedClient.h"

// What a client's ./bqcli must hold for the service to accept its signature.
constexpr char SERVICE_CLIENT_EXECUTABLE[] = "the client executable";

// The user "plain", the client executable the signature is checked against, and our display
// and audio plug-ins as the manifest, named in that order by ManifestVerified.
inline void PrepareSessionService(TestService& service) {
  UserConfig plain;
  plain.name = "plain";
  service.config().users = {plain};
  service.config().plugins = {{16, "libbqdisplay.so"}, {13, "libbqaudio.so"}};
  service.dir().Write("client-files/bqcli", SERVICE_CLIENT_EXECUTABLE);
  service.config().clientExecutable = service.dir().Path("client-files/bqcli");
  service.dir().CopyIn(BQ_PLUGIN_DIR "/libbqdisplay.so", "plugins/libbqdisplay.so");
  service.dir().CopyIn(BQ_PLUGIN_DIR "/libbqaudio.so", "plugins/libbqaudio.so");
}

#endif  // BQCLI_SESSION_TESTING_SESSION_SERVICE_H_
