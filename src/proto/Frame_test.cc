/*
 * Tests both directions of framing: the prefix size at its varint boundaries, and FrameReader fed
 * with whole, split, oversized, empty and malformed input. The reader tests follow the order a
 * real caller needs: prefix bytes first, then BodySpace, a copy and Commit for each piece, and
 * TakeMessage at the end.
 */
#include "proto/Frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using namespace bqprotomsg;

// A display message whose encoding is exactly `size` bytes.
WireMessage DisplayOfEncodedSize(size_t size) {
  WireMessage message;
  // A first guess that the loops below correct; size must be at least 5 or the subtraction wraps.
  // By the sizes noted below, 127 starts with 122 data bytes and an encoding of 128, so one byte
  // is popped.
  message.mutable_display()->set_display_data(std::string(size - 5, 'd'));
  DeriveMessageType(message);
  // Envelope: 2 (type) + 1 (tag) + length varint + inner (2 + data).
  while (message.ByteSizeLong() > size) {
    message.mutable_display()->mutable_display_data()->pop_back();
  }
  while (message.ByteSizeLong() < size) {
    message.mutable_display()->mutable_display_data()->push_back('d');
  }
  return message;
}

TEST(SerializeFrame, PrefixGrowsAt128Bytes) {
  // A prefix byte carries 7 bits of the length, so one byte reaches 127 (2^7 - 1) and two reach
  // 16383 (2^14 - 1).
  for (auto [body, prefix] :
       {std::pair<size_t, size_t>{127, 1}, {128, 2}, {16383, 2}, {16384, 3}}) {
    WireMessage message = DisplayOfEncodedSize(body);
    ASSERT_EQ(message.ByteSizeLong(), body);
    size_t size = 0;
    FrameBuffer frame = SerializeFrame(message, &size);
    ASSERT_TRUE(frame);
    EXPECT_EQ(size, prefix + body) << body;
    WireMessage back;
    // Parsing from just past the prefix shows that the body starts where the prefix size says.
    EXPECT_TRUE(back.ParseFromArray(frame.get() + prefix, static_cast<int>(body)));
    EXPECT_EQ(back.display().display_data(), message.display().display_data());
  }
}

TEST(FrameReader, RefusesAnEleventhPrefixByte) {
  FrameReader reader;
  // Starts as true so that the first check proves the call wrote false.
  bool complete = true;
  for (int i = 0; i < 10; ++i) {
    // 0x80 has the high bit set, so the varint goes on after each of the ten.
    EXPECT_TRUE(reader.AddPrefixByte(0x80, &complete));
    EXPECT_FALSE(complete);
  }
  // 0x01 would end the varint, but the ten places are taken, so it is refused and the count stays
  // at 10.
  EXPECT_FALSE(reader.AddPrefixByte(0x01, &complete));
  EXPECT_FALSE(complete);
  EXPECT_EQ(reader.Remaining(), -1);
  EXPECT_EQ(reader.prefixCount(), 10);
}

TEST(FrameReader, CollectsABodyInPieces) {
  WireMessage message;
  message.mutable_error()->set_reason("piecewise");
  std::string body = message.SerializeAsString();

  FrameReader reader;
  bool complete = false;
  // One byte is enough as the prefix because the body is shorter than 128 bytes.
  ASSERT_TRUE(reader.AddPrefixByte(static_cast<uint8_t>(body.size()), &complete));
  ASSERT_TRUE(complete);
  EXPECT_FALSE(reader.AddPrefixByte(0x05, &complete));  // the prefix is done
  EXPECT_TRUE(complete);
  EXPECT_EQ(reader.TakeMessage(), nullptr);  // not before the body is complete

  EXPECT_EQ(reader.BodySpace(-1), nullptr);
  EXPECT_EQ(reader.BodySpace(static_cast<int32_t>(body.size()) + 1), nullptr);
  uint8_t* room = reader.BodySpace(4);
  ASSERT_NE(room, nullptr);
  memcpy(room, body.data(), 4);
  EXPECT_FALSE(reader.Commit(static_cast<int32_t>(body.size()) + 1));  // more than is missing
  EXPECT_FALSE(reader.Commit(-1));
  EXPECT_TRUE(reader.Commit(4));
  const auto rest = static_cast<int32_t>(body.size() - 4);
  // The new room starts behind the 4 committed bytes, and the buffer may have moved, so the
  // earlier pointer is not reused.
  room = reader.BodySpace(rest);
  ASSERT_NE(room, nullptr);
  memcpy(room, body.data() + 4, rest);
  EXPECT_TRUE(reader.Commit(rest));
  EXPECT_EQ(reader.Remaining(), 0);
  WireMessagePtr taken = reader.TakeMessage();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->error().reason(), "piecewise");
}

// A length of 2^31 - 1 that the peer never lives up to: the buffer follows what arrives.
TEST(FrameReader, BodyBufferGrowsOnlyWithWhatArrives) {
  FrameReader reader;
  bool complete = false;
  // Four bytes of 0xFF give 28 one bits and 0x07 gives three more: 31 ones, or 2^31 - 1.
  for (uint8_t b : {0xFF, 0xFF, 0xFF, 0xFF, 0x07}) reader.AddPrefixByte(b, &complete);
  ASSERT_TRUE(complete);
  ASSERT_EQ(reader.bodyLength(), 0x7FFFFFFF);
  EXPECT_EQ(reader.NextReadSize(), FrameReader::FIRST_BODY_BYTES);
  int32_t arrived = 0;
  // One byte already allocates the first 65536, the second target fills them exactly, and the
  // third needs one byte more, which doubles the buffer to 131072. The last two take several
  // doublings.
  for (const int32_t target : {1, 65536, 65537, 1 << 20, 3 << 20}) {
    while (arrived < target) {
      const int32_t n = std::min(reader.NextReadSize(), target - arrived);
      ASSERT_GT(n, 0) << arrived;
      uint8_t* room = reader.BodySpace(n);
      ASSERT_NE(room, nullptr) << arrived;
      memset(room, 'x', static_cast<size_t>(n));
      ASSERT_TRUE(reader.Commit(n));
      arrived += n;
    }
    EXPECT_GE(reader.bodyCapacity(), arrived) << target;
    // At 65537 bytes the capacity of 131072 is just within the limit of 131074; the first size is
    // the limit while little has arrived.
    EXPECT_LE(reader.bodyCapacity(), std::max(FrameReader::FIRST_BODY_BYTES, 2 * arrived))
        << target;
    EXPECT_EQ(reader.Remaining(), 0x7FFFFFFF - arrived);
  }
}

TEST(FrameReader, EmptyBodyAndBadBodies) {
  FrameReader reader;
  bool complete = false;
  reader.AddPrefixByte(0x00, &complete);
  ASSERT_TRUE(complete);
  // Remaining is 0 as soon as the prefix is complete, so a message without fields comes back
  // although BodySpace was never called.
  WireMessagePtr empty = reader.TakeMessage();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_message_type());

  // A timestamp without its required value does not parse.
  const uint8_t bad[] = {0x82, 0x01, 0x02, 0x08, 0x01};
  // Without this the completed prefix of the empty frame would refuse the new length byte.
  reader.Reset();
  reader.AddPrefixByte(sizeof bad, &complete);
  memcpy(reader.BodySpace(sizeof bad), bad, sizeof bad);
  reader.Commit(sizeof bad);
  EXPECT_EQ(reader.TakeMessage(), nullptr);

  // 0xFFFFFFFF reads as -1: no room can be given for it.
  reader.Reset();
  // Here the last byte adds four one bits instead of three, so all 32 bits are set.
  for (uint8_t b : {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}) reader.AddPrefixByte(b, &complete);
  ASSERT_TRUE(complete);
  EXPECT_EQ(reader.bodyLength(), -1);
  EXPECT_EQ(reader.BodySpace(0), nullptr);
}

}  // namespace
