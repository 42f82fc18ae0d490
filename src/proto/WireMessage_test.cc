/*
 * Checks type derivation and enum names against the generated schema itself. The first test walks
 * the fields by reflection instead of a list of its own, while the others pin down precedence,
 * stated types and undeclared numbers.
 */
#include "proto/WireMessage.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

using namespace bqprotomsg;

TEST(DeriveMessageType, EveryPayloadFieldGivesItsOwnType) {
  const auto* envelope = bqmsg::descriptor();
  // A payload field added to the schema but not to the derivation order stays MSG_UNKNOWN and
  // fails here.
  for (int i = 0; i < envelope->field_count(); ++i) {
    const auto* field = envelope->field(i);
    if (field->name() == "message_type") continue;
    bqmsg message;
    // Creates the submessage empty, which marks it present; this works only because every field
    // except message_type is itself a message.
    message.GetReflection()->MutableMessage(&message, field);
    DeriveMessageType(message);
    std::string expected = "MSG_";
    for (char c : field->name()) expected += static_cast<char>(toupper(c));
    EXPECT_EQ(MessageTypeName(message), expected) << field->name();
  }
}

TEST(DeriveMessageType, OrderAndStatedTypes) {
  bqmsg both;
  // The log is set first on purpose, so the result cannot come from the order of the calls.
  both.mutable_log();
  both.mutable_display();
  DeriveMessageType(both);
  EXPECT_EQ(both.message_type(), MSG_DISPLAY);

  bqmsg stated;
  stated.set_message_type(MSG_ERROR);
  stated.mutable_display();
  DeriveMessageType(stated);
  EXPECT_EQ(stated.message_type(), MSG_ERROR);
  EXPECT_FALSE(stated.has_error());  // its handler reads the defaults

  bqmsg empty;
  DeriveMessageType(empty);
  EXPECT_TRUE(empty.has_message_type());
  EXPECT_EQ(empty.message_type(), MSG_UNKNOWN);
}

TEST(MessageTypeName, NamesDeclaredNumbersOnly) {
  EXPECT_EQ(MessageTypeName(MSG_CLOSE_CONNECTION), "MSG_CLOSE_CONNECTION");
  EXPECT_EQ(MessageTypeName(0), "MSG_UNKNOWN");
  // 57 has no enumerator, so the name is empty instead of a fallback text.
  EXPECT_EQ(MessageTypeName(57), "");
  Error error;
  error.set_code(Error::USER_LOCKED);
  EXPECT_EQ(ErrorCodeName(error), "USER_LOCKED");
  EXPECT_EQ(ErrorCodeName(Error()), "MESSAGE_CORRUPT");
  Advisory advisory;
  advisory.set_code(Advisory::INVITE_CODE);
  EXPECT_EQ(AdvisoryCodeName(advisory), "INVITE_CODE");
  EXPECT_EQ(AdvisoryCodeName(Advisory()), "USER_CREATED_OK");  // absent: the first value
}

}  // namespace
