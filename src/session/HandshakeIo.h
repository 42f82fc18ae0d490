// What every step of the handshake and the manifest exchange does on the wire and in the
// progress window: traced direct writes and reads, GUI calls only when a module is loaded.
#ifndef BQCLI_SESSION_HANDSHAKE_IO_H_
#define BQCLI_SESSION_HANDSHAKE_IO_H_

#include <string>

#include "net/SecureChannel.h"
#include "proto/WireMessage.h"
#include "run/RunContext.h"

// Traces message and writes it directly on channel; the result of the write.
bool WriteTraced(RunContext& run, SecureChannel& channel, const WireMessage& message);
// Reads one message from channel and traces it; null when the connection failed or closed.
WireMessagePtr ReadTraced(RunContext& run, SecureChannel& channel);

// The current directory for the "cwd is" lines.
std::string CurrentDirectory();

void ShowProgressText(RunContext& run, const char* text);
// The progress bar at step of the nine steps of a start.
void ShowProgressStep(RunContext& run, int step);

#endif  // BQCLI_SESSION_HANDSHAKE_IO_H_
