/*
 * Finds a message's type from the payload it carries and turns enum numbers into their schema
 * names. The type lookup walks a table of field descriptors and types, built once from a fixed
 * list of field names, and takes the first field that is present. The name functions share one
 * descriptor lookup and do not depend on that table.
 */
#include "proto/WireMessage.h"

#include <cctype>
#include <utility>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;

// The payload fields in the order in which they decide a message's type.
constexpr const char* DERIVE_ORDER[] = {
    "display", "audio", "timestamp", "pause", "resume", "terminate_type", "plugin_restarted",
    "cert_file", "machine_factors", "cancel", "visibility_notify", "launcher_auth",
    "session_established", "oob_required", "oob_type_select", "oob_code_entry", "error",
    "client_version_auth", "auth_accepted_client_check", "client_signature",
    "client_signature_valid", "client_capabilities", "manifest", "file_signature",
    "client_request_file", "file_transfer", "manifest_verified", "filesystem", "print_begin",
    "print_end", "print_cancel", "close_connection", "session_action_request",
    "session_action_response", "file_transfer_begin", "file_chunk", "file_chunk_received",
    "file_transfer_end", "file_transfer_cancel", "file_destination_begin",
    "file_destination_done", "file_source_begin", "file_source_done", "start_sending_file",
    "fake_app_fifo_comm", "new_user", "advisory", "request_invite_code", "app_authenticated",
    "tunnel_connect", "tunnel_disconnect", "tunnel_data", "start_env", "display_ready",
    "display_enable", "app_up", "log"};

using PayloadTable = std::vector<std::pair<const FieldDescriptor*, bqprotomsg::MessageType>>;

// Each payload field maps to MSG_ followed by its name in capitals (file_chunk: MSG_FILE_CHUNK).
PayloadTable BuildPayloadTable() {
  PayloadTable table;
  const Descriptor* envelope = WireMessage::descriptor();
  for (const char* name : DERIVE_ORDER) {
    std::string typeName = "MSG_";
    // toupper leaves underscores alone, so "oob_required" gives "MSG_OOB_REQUIRED". A field whose
    // enumerator does not follow this pattern would abort the program when the table is built.
    for (const char* c = name; *c; ++c) typeName += static_cast<char>(toupper(*c));
    bqprotomsg::MessageType type;
    const FieldDescriptor* field = envelope->FindFieldByName(name);
    // Invariant: the order above names only fields of the schema, each with its type.
    if (field == nullptr || !bqprotomsg::MessageType_Parse(typeName, &type)) abort();
    // Generated descriptors live as long as the program, so the table can keep plain pointers to
    // them.
    table.emplace_back(field, type);
  }
  return table;
}

std::string EnumName(const EnumDescriptor* descriptor, int number) {
  const EnumValueDescriptor* value = descriptor->FindValueByNumber(number);
  return value ? value->name() : std::string();
}

}  // namespace

void DeriveMessageType(WireMessage& message) {
  // A stated type wins even if it does not match the payload; only an absent or zero type is
  // derived.
  if (message.message_type() != bqprotomsg::MSG_UNKNOWN) return;
  // Built on the first call that gets this far; C++ makes the initialisation of a local static
  // thread-safe, and later calls only read it.
  static const PayloadTable table = BuildPayloadTable();
  const auto* reflection = message.GetReflection();
  // List order decides, not the order in which payloads were set: with both log and display
  // present the result is MSG_DISPLAY, because "log" comes last.
  for (const auto& [field, type] : table) {
    // Presence is what counts, not content, so an empty cancel payload is enough to give
    // MSG_CANCEL.
    if (reflection->HasField(message, field)) {
      message.set_message_type(type);
      return;
    }
  }
  // The value is unknown already, but setting it makes the field present, so has_message_type() is
  // true after every derivation.
  message.set_message_type(bqprotomsg::MSG_UNKNOWN);
}

// Takes a plain int so that a number outside the enum can be asked for; it gives an empty string.
std::string MessageTypeName(int type) {
  return EnumName(bqprotomsg::MessageType_descriptor(), type);
}

std::string MessageTypeName(const WireMessage& message) {
  return MessageTypeName(message.message_type());
}

// An absent code reads as the schema's default, so an Error without one still gets a name.
std::string ErrorCodeName(const bqprotomsg::Error& error) {
  return EnumName(bqprotomsg::Error_ErrorCode_descriptor(), error.code());
}

std::string AdvisoryCodeName(const bqprotomsg::Advisory& advisory) {
  return EnumName(bqprotomsg::Advisory_AdvisoryCode_descriptor(), advisory.code());
}
