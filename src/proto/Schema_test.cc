// The wire encoding is the contract with the servers: these expectations are written from the
// schema's field numbers by hand, not produced by our own classes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "proto/WireMessage.h"

namespace {

using namespace bqprotomsg;

// Two digits, a space and the terminator fill the four bytes of the buffer. The loop variable is
// unsigned so that a byte such as 0xEA is not sign-extended when passed to snprintf. The last
// space is dropped, and empty input gives an empty string.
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

// Fills a fresh message and derives its type from the payload before serializing, so the expected
// bytes in the table begin with field 1, the type (tag 08).
std::string Encode(const std::function<void(bqmsg&)>& fill) {
  bqmsg message;
  fill(message);
  DeriveMessageType(message);
  std::string bytes;
  EXPECT_TRUE(message.SerializeToString(&bytes));
  return Hex(bytes);
}

// The schema compiled in, in protobuf text format.
std::string DescriptorText(google::protobuf::FileDescriptorProto* file) {
  // Copied into the caller's object as well as printed, because the test checks both the structure
  // and the text.
  bqmsg::descriptor()->file()->CopyTo(file);
  std::string text;
  EXPECT_TRUE(google::protobuf::TextFormat::PrintToString(*file, &text));
  return text;
}

// Where two texts first differ: the line number and both lines.
std::string FirstDifferentLine(const std::string& expected, const std::string& actual) {
  std::istringstream left(expected);
  std::istringstream right(actual);
  std::string a;
  std::string b;
  for (int number = 1;; ++number) {
    // Both streams are read before either result is tested, so they stay on the same line number.
    const bool more = static_cast<bool>(std::getline(left, a));
    const bool moreToo = static_cast<bool>(std::getline(right, b));
    if (!more && !moreToo) return "";
    if (!more) a = "(end)";
    if (!moreToo) b = "(end)";
    if (a != b) {
      return "line " + std::to_string(number) + ": committed \"" + a + "\", compiled \"" + b + "\"";
    }
  }
}

// A change to bqmsg.proto changes the wire contract: it must come with a new copy of
// testdata/bqmsg.descriptor.txt (the text this test writes to bqmsg.descriptor.txt.new).
TEST(Schema, DescriptorMatchesTheCommittedCopy) {
  google::protobuf::FileDescriptorProto file;
  const std::string compiled = DescriptorText(&file);
  EXPECT_EQ(file.name(), "bqmsg.proto");
  EXPECT_EQ(file.package(), "bqprotomsg");
  EXPECT_EQ(file.syntax(), "");  // proto2

  std::ifstream in(std::string(BQ_PROTO_TESTDATA) + "/bqmsg.descriptor.txt");
  ASSERT_TRUE(in) << "no " << BQ_PROTO_TESTDATA << "/bqmsg.descriptor.txt";
  std::stringstream committed;
  committed << in.rdbuf();
  google::protobuf::FileDescriptorProto expected;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(committed.str(), &expected));

  // Names the messages and fields that changed, e.g. "modified: message_type[3].field[1]...".
  std::string changes;
  google::protobuf::util::MessageDifferencer differencer;
  differencer.ReportDifferencesToString(&changes);
  // The committed copy is the first argument, so the report describes the change from it to the
  // compiled schema.
  const bool same = differencer.Compare(expected, file);
  EXPECT_TRUE(same) << changes << FirstDifferentLine(committed.str(), compiled);
  // Written to the working directory, and only when the structures differ; a difference in text
  // formatting alone does not count.
  if (!same) std::ofstream("bqmsg.descriptor.txt.new") << compiled;
  // Pins the serialized size of the descriptor too, so a schema change that alters the size needs
  // a new number here as well as a new committed copy.
  EXPECT_EQ(file.ByteSizeLong(), 12137u);
}

// A tag is the field number times 8 plus the wire type, 2 for anything with a length. Field 2
// gives 2 * 8 + 2 = 18, hex 12, followed by the payload's length and bytes. Fields are expected in
// ascending number order, the type first.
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
         // Field 16 gives the tag 16 * 8 + 2 = 130, which no longer fits in seven bits and is
         // written as the two bytes 82 01.
         m.mutable_timestamp()->set_request_type(Timestamp::REQUEST);
         m.mutable_timestamp()->set_timestamp(5);
       },
       "08 10 82 01 04 08 01 10 05"},
      {"file chunk without field 2",
       [](bqmsg& m) {
         // The sequence is expected under tag 18 (field 3) and the data under 22 (field 4); no tag
         // 10 appears, since field 2 is skipped.
         FileChunk* c = m.mutable_file_chunk();
         c->set_transfer_id(7);
         c->set_sequence(2);
         c->set_data("x");
       },
       "08 20 EA 02 07 08 07 18 02 22 01 78"},
      {"tunnel connect direction in field 4",
       [](bqmsg& m) {
         // The direction's tag here is 20 (4 * 8), while the otherwise similar disconnect message
         // below has 18 (3 * 8). Mixing up the two layouts would fail one of these cases.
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
       [](bqmsg& m) {
         m.mutable_close_connection()->set_close_reason(CloseConnection::IDLE_TIMEOUT);
       },
       "08 56 B2 05 02 08 03"},
      {"app up in field 100", [](bqmsg& m) { m.mutable_app_up(); }, "08 64 A2 06 00"},
      {"chunk received with a 64-bit count",
       [](bqmsg& m) {
         // 300 takes two varint bytes, low seven bits first: 300 = 2 * 128 + 44, so AC (44 with
         // the continuation bit) and then 02.
         m.mutable_file_chunk_received()->set_transfer_id(1);
         m.mutable_file_chunk_received()->set_byte_count(300);
       },
       "08 27 A2 03 05 08 01 10 AC 02"},
      {"no payload writes type 0", [](bqmsg&) {}, "08 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.fill), c.hex) << c.name;
}

// Serializes without DeriveMessageType, as LogWithServerCopy builds its message, so the bytes
// start with the log field's own tag and no 08 precedes it.
TEST(Schema, ServerLogCopyCarriesNoType) {
  bqmsg message;
  message.mutable_log()->set_message("m\n");
  message.mutable_log()->set_level(Log::LOG_ERROR);
  EXPECT_EQ(Hex(message.SerializeAsString()), "DA 02 06 0A 02 6D 0A 10 04");
}

// Each parse clears the message first, so one object serves all the inputs. The lengths are passed
// explicitly because a zero byte inside a literal would otherwise end the string early.
TEST(Schema, ReadsDefaultsUnknownEnumsAndRefusesMissingRequiredFields) {
  bqmsg message;
  // message_type 57 is not declared: kept as an unknown field, read as MSG_UNKNOWN.
  ASSERT_TRUE(message.ParseFromString(std::string("\x08\x39", 2)));
  EXPECT_EQ(message.message_type(), MSG_UNKNOWN);

  // An error without a code reads as a corrupt-message error.
  ASSERT_TRUE(message.ParseFromString(std::string("\x08\x01\xF2\x01\x00", 5)));
  EXPECT_EQ(message.error().code(), Error::MESSAGE_CORRUPT);

  // Freshly constructed messages have nothing set, so these getters return the schema's declared
  // defaults.
  EXPECT_EQ(Manifest_ManifestItem().hash_type(), HASH_SHA_256);
  EXPECT_EQ(FileTransferBegin().compression(), COMP_NONE);
  EXPECT_EQ(PrintBegin().compression(), COMP_NONE);
  EXPECT_EQ(LauncherAuth().client_update_policy(), CLIENTUPDATEPOLICY_NONE);
  EXPECT_EQ(ClientVersionAuth().client_update_policy(), CLIENTUPDATEPOLICY_NONE);

  // A timestamp without its required timestamp field does not parse.
  EXPECT_FALSE(message.ParseFromString(std::string("\x82\x01\x02\x08\x01", 5)));
}

}  // namespace
