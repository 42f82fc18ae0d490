/*
 * Turns messages into length-prefixed frames and collects such frames again from bytes that arrive
 * in pieces. For writing, SerializeFrame makes one buffer per message, while FrameBatch appends
 * frames to a shared one. For reading, a caller feeds AddPrefixByte until the prefix is complete,
 * then repeats NextReadSize, BodySpace and Commit until Remaining is 0, and then calls
 * TakeMessage. Reset must come before the next frame.
 */
#include "proto/Frame.h"

#include <algorithm>
#include <limits>

#include <google/protobuf/io/coded_stream.h>

using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;

FrameBuffer SerializeFrame(const WireMessage& message, size_t* frameSize) {
  // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray relies on, so the
  // message must not change between the two calls.
  const size_t bodySize = message.ByteSizeLong();
  if (bodySize > std::numeric_limits<uint32_t>::max()) return nullptr;
  const auto length = static_cast<uint32_t>(bodySize);
  const size_t prefixSize = CodedOutputStream::VarintSize32(length);
  FrameBuffer frame(static_cast<uint8_t*>(malloc(prefixSize + bodySize)));
  if (!frame) return nullptr;
  uint8_t* body = CodedOutputStream::WriteVarint32ToArray(length, frame.get());
  message.SerializeWithCachedSizesToArray(body);
  *frameSize = prefixSize + bodySize;
  return frame;
}

bool FrameBatch::Add(const WireMessage& message) {
  const size_t bodySize = message.ByteSizeLong();
  if (bodySize > std::numeric_limits<uint32_t>::max()) return false;
  const auto length = static_cast<uint32_t>(bodySize);
  const size_t frameSize = CodedOutputStream::VarintSize32(length) + bodySize;
  const size_t at = bytes_.size();
  // Growing may move the buffer, so the write position is taken from data() only afterwards, and
  // pointers from an earlier data() call may be stale.
  bytes_.resize(at + frameSize);
  uint8_t* body = CodedOutputStream::WriteVarint32ToArray(length, bytes_.data() + at);
  message.SerializeWithCachedSizesToArray(body);
  entries_.push_back({message.message_type(), static_cast<int64_t>(frameSize)});
  return true;
}

void FrameBatch::Clear() {
  bytes_.clear();
  entries_.clear();
}

bool FrameReader::AddPrefixByte(uint8_t byte, bool* complete) {
  if (prefixComplete_) {
    *complete = true;
    return false;
  }
  if (prefixCount_ == MAX_PREFIX_BYTES) {
    *complete = false;
    return false;
  }
  prefixBytes_[prefixCount_++] = byte;
  // A varint ends at the first byte without the high bit; bits above the 32nd are dropped.
  if (byte & 0x80) {
    *complete = false;
    return true;
  }
  CodedInputStream input(prefixBytes_, prefixCount_);
  uint32_t value = 0;
  if (!input.ReadVarint32(&value)) {
    *complete = false;
    return true;
  }
  // A length above 2^31 - 1 turns negative here; NextReadSize then gives 0 and BodySpace null.
  bodyLength_ = static_cast<int32_t>(value);
  prefixComplete_ = true;
  *complete = true;
  return true;
}

int32_t FrameReader::Remaining() const { return prefixComplete_ ? bodyLength_ - filled_ : -1; }

namespace {

// The buffer size after one growth step from capacity, for a body of length bytes.
int32_t GrownCapacity(int32_t capacity, int32_t length) {
  // Doubled in 64 bits because a capacity of 2^30 or more would overflow int32_t. For a body of
  // 100000 bytes the steps are 0, 65536, 100000.
  const int64_t grown = std::max<int64_t>(int64_t{capacity} * 2, FrameReader::FIRST_BODY_BYTES);
  return static_cast<int32_t>(std::min<int64_t>(grown, length));
}

}  // namespace

int32_t FrameReader::NextReadSize() const {
  if (!prefixComplete_ || bodyLength_ < 0) return 0;
  // With 65536 bytes allocated and filled out of 200000, the room becomes 131072 and the next read
  // asks for 65536.
  const int32_t room = capacity_ > filled_ ? capacity_ : GrownCapacity(capacity_, bodyLength_);
  return std::min(room - filled_, Remaining());
}

uint8_t* FrameReader::BodySpace(int32_t n) {
  if (n < 0 || bodyLength_ < 0 || Remaining() < n) return nullptr;
  // Cannot overflow: n is at most what is missing, so needed is at most bodyLength_, which also
  // lets the growth loop reach it.
  const int32_t needed = filled_ + n;
  if (!body_ || needed > capacity_) {
    int32_t capacity = capacity_;
    while (capacity < needed) capacity = GrownCapacity(capacity, bodyLength_);
    // A zero-length body still gets a (one-byte) buffer so that its room is not null.
    void* grown = realloc(body_.get(), capacity > 0 ? capacity : 1);
    if (grown == nullptr) return nullptr;
    // realloc has already dealt with the old block, so body_ must let go of it without freeing it.
    // When realloc fails, the old block is untouched and body_ still owns it.
    body_.release();
    body_.reset(static_cast<uint8_t*>(grown));
    capacity_ = capacity;
  }
  return body_.get() + filled_;
}

// Only moves filled_ forward; the bytes must first be written to the room that BodySpace(n)
// returned.
bool FrameReader::Commit(int32_t n) {
  if (n < 0 || n > Remaining()) return false;
  filled_ += n;
  return true;
}

WireMessagePtr FrameReader::TakeMessage() {
  if (Remaining() != 0) return nullptr;
  auto message = std::make_unique<WireMessage>();
  // Parsed partially and then checked, so that a bad body costs no library log line.
  if (filled_ > 0 &&
      (!message->ParsePartialFromArray(body_.get(), filled_) || !message->IsInitialized())) {
    return nullptr;
  }
  return message;
}

// bodyLength_ keeps its old value, which does not count until prefixComplete_ is true again.
void FrameReader::Reset() {
  body_.reset();
  capacity_ = 0;
  prefixComplete_ = false;
  prefixCount_ = 0;
  filled_ = 0;
}
