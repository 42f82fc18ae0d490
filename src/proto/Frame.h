// Frames on the wire: a varint body length followed by one serialised bqmsg envelope.
#ifndef BQCLI_PROTO_FRAME_H_
#define BQCLI_PROTO_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "proto/WireMessage.h"

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using FrameBuffer = std::unique_ptr<uint8_t[], FreeDeleter>;

// One whole frame (prefix and body) for message, in a buffer of *frameSize bytes; null when
// the message is too large to frame or memory runs out.
FrameBuffer SerializeFrame(const WireMessage& message, size_t* frameSize);

// The frames of several messages, one after another in one buffer, so that messages ready
// together can leave in one write (and one TLS record) instead of one each. The buffer is
// kept across Clear, so a batch reused by one writer allocates once.
class FrameBatch {
 public:
  // What one appended frame was: its message type and its size on the wire.
  struct Entry {
    int type;
    int64_t frameBytes;
  };

  // Appends message's frame (the message as it is, its type as set); false, appending
  // nothing, when the message is too large to frame.
  bool Add(const WireMessage& message);
  void Clear();

  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<Entry> entries_;
};

// Collects one frame: the prefix byte by byte, then the body straight into its buffer, which
// grows as the bytes arrive. Used by one thread at a time, for one frame.
class FrameReader {
 public:
  static constexpr int MAX_PREFIX_BYTES = 10;
  // The body buffer's first size. It then doubles as the bytes arrive, so a length that
  // promises more than the peer sends costs at most twice what really arrived (or this much),
  // while a large frame is still copied only a few times.
  static constexpr int32_t FIRST_BODY_BYTES = 64 * 1024;

  FrameReader() = default;
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Takes one more prefix byte. Returns false, taking nothing, when the prefix is already
  // complete (complete = true) or already holds ten bytes (complete = false).
  bool AddPrefixByte(uint8_t byte, bool* complete);
  // Body bytes still missing; -1 while the prefix is incomplete.
  int32_t Remaining() const;
  // How many body bytes the next read should ask for: what is missing, but no more than the
  // buffer holds after one more growth step. 0 when nothing is missing or the length is
  // negative.
  int32_t NextReadSize() const;
  // Room for n more body bytes, growing the buffer when it is too small; null when n is
  // negative or more than what is missing, or when the buffer cannot grow (a negative length
  // too).
  uint8_t* BodySpace(int32_t n);
  // Marks n bytes of the room as filled; false when n is negative or more than is missing.
  bool Commit(int32_t n);
  // The parsed envelope once the body is complete; null before, or when it does not parse.
  WireMessagePtr TakeMessage();
  void Reset();

  bool prefixComplete() const { return prefixComplete_; }
  int32_t bodyLength() const { return bodyLength_; }
  int32_t prefixCount() const { return prefixCount_; }
  // Bytes allocated for the body so far.
  int32_t bodyCapacity() const { return capacity_; }

 private:
  bool prefixComplete_ = false;
  int32_t bodyLength_ = 0;
  uint8_t prefixBytes_[MAX_PREFIX_BYTES] = {};
  int32_t prefixCount_ = 0;
  std::unique_ptr<uint8_t[], FreeDeleter> body_;
  int32_t capacity_ = 0;  // bytes allocated in body_
  int32_t filled_ = 0;
};

#endif  // BQCLI_PROTO_FRAME_H_
