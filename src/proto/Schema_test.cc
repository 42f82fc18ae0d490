// The wire encoding is the contract with the servers: these expectations are written from the
// schema's field numbers by hand, not produced by our own classes.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include <google/protobuf/descriptor.pb.h>

#include "proto/WireMessage.h"

namespace {

using namespace bqprotomsg;

std::string Hex(const std::string& bytes) {
  std::string out;
  char two[4];
  for (unsigned char c : bytes) {
    snprintf(two, sizeof two, "%02X ", c);
    out += two;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string Encode(const std::function<void(bqmsg&)>& fill) {
  bqmsg message;
  fill(message);
  DeriveMessageType(message);
  std::string bytes;
  EXPECT_TRUE(message.SerializeToString(&bytes));
  return Hex(bytes);
}

TEST(Schema, DescriptorMatchesTheServersSchema) {
  google::protobuf::FileDescriptorProto file;
  bqmsg::descriptor()->file()->CopyTo(&file);
  EXPECT_EQ(file.name(), "bqmsg.proto");
  EXPECT_EQ(file.package(), "bqprotomsg");
  EXPECT_EQ(file.syntax(), "");  // proto2
  EXPECT_EQ(file.ByteSizeLong(), 12137u);
}

TEST(Schema, EncodesAsTheFieldTablesSay) {
  struct Case {
    const char* name;
    std::function<void(bqmsg&)> fill;
    const char* hex;
  } cases[] = {
      {"display in field 2", [](bqmsg& m) { m.mutable_display()->set_display_data("ab"); },
       "08 0C 12 04 0A 02 61 62"},
      {"timestamp in field 16",
       [](bqmsg& m) {
         m.mutable_timestamp()->set_request_type(Timestamp::REQUEST);
         m.mutable_timestamp()->set_timestamp(5);
       },
       "08 10 82 01 04 08 01 10 05"},
      {"file chunk without field 2",
       [](bqmsg& m) {
         FileChunk* c = m.mutable_file_chunk();
         c->set_transfer_id(7);
         c->set_sequence(2);
         c->set_data("x");
       },
       "08 20 EA 02 07 08 07 18 02 22 01 78"},
      {"tunnel connect direction in field 4",
       [](bqmsg& m) {
         TunnelConnect* t = m.mutable_tunnel_connect();
         t->set_name("t");
         t->set_id(1);
         t->set_direction(FROM_CONNECTOR);
       },
       "08 33 82 04 07 0A 01 74 10 01 20 02"},
      {"tunnel disconnect direction in field 3",
       [](bqmsg& m) {
         TunnelDisconnect* t = m.mutable_tunnel_disconnect();
         t->set_name("t");
         t->set_id(1);
         t->set_direction(FROM_CONNECTOR);
       },
       "08 34 8A 04 07 0A 01 74 10 01 18 02"},
      {"error in field 30",
       [](bqmsg& m) {
         m.mutable_error()->set_code(Error::FAILED_AUTH);
         m.mutable_error()->set_reason("r");
       },
       "08 01 F2 01 05 08 02 12 01 72"},
      {"close connection in field 86",
       [](bqmsg& m) { m.mutable_close_connection()->set_close_reason(CloseConnection::IDLE_TIMEOUT); },
       "08 56 B2 05 02 08 03"},
      {"app up in field 100", [](bqmsg& m) { m.mutable_app_up(); }, "08 64 A2 06 00"},
      {"chunk received with a 64-bit count",
       [](bqmsg& m) {
         m.mutable_file_chunk_received()->set_transfer_id(1);
         m.mutable_file_chunk_received()->set_byte_count(300);
       },
       "08 27 A2 03 05 08 01 10 AC 02"},
      {"no payload writes type 0", [](bqmsg&) {}, "08 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.fill), c.hex) << c.name;
}

TEST(Schema, ServerLogCopyCarriesNoType) {
  bqmsg message;
  message.mutable_log()->set_message("m\n");
  message.mutable_log()->set_level(Log::LOG_ERROR);
  EXPECT_EQ(Hex(message.SerializeAsString()), "DA 02 06 0A 02 6D 0A 10 04");
}

TEST(Schema, ReadsDefaultsUnknownEnumsAndRefusesMissingRequiredFields) {
  bqmsg message;
  // message_type 57 is not declared: kept as an unknown field, read as MSG_UNKNOWN.
  ASSERT_TRUE(message.ParseFromString(std::string("\x08\x39", 2)));
  EXPECT_EQ(message.message_type(), MSG_UNKNOWN);

  // An error without a code reads as a corrupt-message error.
  ASSERT_TRUE(message.ParseFromString(std::string("\x08\x01\xF2\x01\x00", 5)));
  EXPECT_EQ(message.error().code(), Error::MESSAGE_CORRUPT);

  EXPECT_EQ(Manifest_ManifestItem().hash_type(), HASH_SHA_256);
  EXPECT_EQ(FileTransferBegin().compression(), COMP_NONE);
  EXPECT_EQ(PrintBegin().compression(), COMP_NONE);
  EXPECT_EQ(LauncherAuth().client_update_policy(), CLIENTUPDATEPOLICY_NONE);
  EXPECT_EQ(ClientVersionAuth().client_update_policy(), CLIENTUPDATEPOLICY_NONE);

  // A timestamp without its required timestamp field does not parse.
  EXPECT_FALSE(message.ParseFromString(std::string("\x82\x01\x02\x08\x01", 5)));
}

}  // namespace
