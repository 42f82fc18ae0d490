// Faults injected from the configuration, so that the client's tests meet a misbehaving server.
#ifndef BQCLI_SERVER_FAULTS_H_
#define BQCLI_SERVER_FAULTS_H_

#include <string>
#include <vector>

#include "server/ServerConfig.h"

// Reply steps by conversation (the names a fault's "step" takes):
//   launch:  manifest, fileTransfer, manifestVerified, oobRequired, sessionEstablished
//   session: authAccepted, signatureValid, manifest, fileTransfer, manifestVerified, running,
//            downloadMiddle (the chunk of a console download that reaches half its bytes)
// Actions on a step: "error" (an Error with `code` instead of the reply, then the end),
// "delay" (`ms` before the reply), "silent" (never a reply), "badLength", "badBody", "huge" and
// "truncated" (a malformed frame instead of the reply, then the end), "drop" (the end, without
// a reply). On downloadMiddle also "endShort": the download's end in place of that chunk, so
// the file ends short of its announced length while the session goes on.
// "dropAfter" with `after` N ends the connection once N messages have been received.
class Faults {
 public:
  Faults() = default;
  Faults(const std::vector<FaultConfig>& all, const std::string& conversation);

  // The fault of step, or null.
  const FaultConfig* ForStep(const std::string& step) const;
  // Whether the connection ends after the count-th received message.
  bool DropAfter(int count) const;

 private:
  std::vector<FaultConfig> faults_;
};

// The malformed frames: more than ten length bytes, a body that is not a bqmsg, a length of
// 2 GiB with no body behind it, a body shorter than its length. Empty for another name.
std::string MalformedFrame(const std::string& action);

#endif  // BQCLI_SERVER_FAULTS_H_
