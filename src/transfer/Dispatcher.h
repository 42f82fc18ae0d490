// Acts on every message the server sends during a session.
#ifndef BQCLI_TRANSFER_DISPATCHER_H_
#define BQCLI_TRANSFER_DISPATCHER_H_

#include "bqmsg.pb.h"
#include "proto/WireMessage.h"

class Main;

// Handles one message by its type; ownership passes to the call, which hands the message on
// (outgoing queue, a display or audio queue, the pending file request) or releases it. Never
// waits on the network. Receive thread only, in the order of arrival.
void ProcessIncomingMessage(Main& main, WireMessagePtr message);

// The server ends the session: records its message as the error to show, stops the session
// and its display plug-ins.
void OnCloseConnection(Main& main, const bqprotomsg::CloseConnection& close);

// The seconds since a timestamp the client sent came back: its low 32 bits are seconds, its
// high 32 bits microseconds. nowSeconds and nowMicros give the current time.
double TimestampAge(uint64_t timestamp, int64_t nowSeconds, int64_t nowMicros);

#endif  // BQCLI_TRANSFER_DISPATCHER_H_
