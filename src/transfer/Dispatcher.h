// Acts on every message the server sends during a session.
#ifndef BQCLI_TRANSFER_DISPATCHER_H_
#define BQCLI_TRANSFER_DISPATCHER_H_

#include <cstdint>
#include <functional>

#include "bqmsg.pb.h"
#include "media/MediaRelays.h"
#include "proto/WireMessage.h"
#include "run/RunContext.h"
#include "transfer/Transfers.h"

// What the dispatcher hands to the layers above it: the launcher's handling of server errors
// and advisories, and the installation of a certificate file the server sends. serverError
// and advisory must be set; without certFile such a file is refused. They run on the receive
// thread.
struct DispatchHooks {
  std::function<void(const bqprotomsg::Error&)> serverError;
  std::function<void(const bqprotomsg::Advisory&)> advisory;
  std::function<void(const bqprotomsg::CertFile&)> certFile;
};

// Owned by Main; the run context, the media and the transfers outlive it.
class Dispatcher {
 public:
  Dispatcher(RunContext& run, MediaRelays& media, Transfers& transfers, DispatchHooks hooks)
      : run_(run), media_(media), transfers_(transfers), hooks_(std::move(hooks)) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Handles one message by its type; ownership passes to the call, which hands the message on
  // (outgoing queue, a display relay or the audio queue, the pending file request) or releases
  // it. Never waits on the network. Receive thread only, in the order of arrival.
  void ProcessIncomingMessage(WireMessagePtr message);

  // The server ends the session: records its message as the error to show, stops the session
  // and its display plug-ins.
  void OnCloseConnection(const bqprotomsg::CloseConnection& close);

 private:
  void HandleTimestamp(WireMessagePtr message);
  void HandleVisibilityNotify();
  void HandleCertFile(const bqprotomsg::CertFile& certFile);

  RunContext& run_;
  MediaRelays& media_;
  Transfers& transfers_;
  const DispatchHooks hooks_;
};

// The seconds since a timestamp the client sent came back: its low 32 bits are seconds, its
// high 32 bits microseconds. nowSeconds and nowMicros give the current time.
double TimestampAge(uint64_t timestamp, int64_t nowSeconds, int64_t nowMicros);

#endif  // BQCLI_TRANSFER_DISPATCHER_H_
