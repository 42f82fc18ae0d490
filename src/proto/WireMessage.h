// The in-memory message object: one heap-allocated bqmsg envelope with a single owner.
#ifndef BQCLI_PROTO_WIRE_MESSAGE_H_
#define BQCLI_PROTO_WIRE_MESSAGE_H_

#include <memory>
#include <string>

#include "bqmsg.pb.h"

using WireMessage = bqprotomsg::bqmsg;
using WireMessagePtr = std::unique_ptr<WireMessage>;

// Fills in message_type from the first payload present (MSG_UNKNOWN when there is none) unless
// a non-zero type is already set. Afterwards message_type is always present.
void DeriveMessageType(WireMessage& message);

// The schema's enumerator name for the message's type, the error's code or the advisory's code;
// empty for a number the schema does not declare.
std::string MessageTypeName(const WireMessage& message);
std::string MessageTypeName(int type);
std::string ErrorCodeName(const bqprotomsg::Error& error);
std::string AdvisoryCodeName(const bqprotomsg::Advisory& advisory);

#endif  // BQCLI_PROTO_WIRE_MESSAGE_H_
