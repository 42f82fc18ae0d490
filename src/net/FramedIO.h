// Reading and writing whole framed messages over any byte stream (plain socket or TLS).
#ifndef BQCLI_NET_FRAMED_IO_H_
#define BQCLI_NET_FRAMED_IO_H_

#include <cstdint>

#include "log/Logger.h"
#include "proto/BqStats.h"
#include "proto/Frame.h"
#include "proto/WireMessage.h"

// A Stream offers
//   int32_t Read(uint8_t* buffer, int32_t n);      // up to n bytes; 0 or less on failure
//   bool WriteAll(const uint8_t* data, size_t n);  // all n bytes, or false
// The reader never asks for more than the current frame: the prefix byte by byte, the body
// straight into its buffer. A stream may fetch ahead and serve those asks from memory, as long
// as it keeps what lies past the frame for the next read. A failure leaves the stream at an
// unknown position.

// A Stream may also offer
//   bool DisconnectRequested() const;  // our own side ended it
// after which a failed read is the end that was asked for, not an error to report.
template <class Stream>
auto EndWasRequested(const Stream& stream, int) -> decltype(stream.DisconnectRequested()) {
  return stream.DisconnectRequested();
}
template <class Stream>
bool EndWasRequested(const Stream&, long) {
  return false;
}

// One message from stream with its type derived, counted in BqStats; null after an ERROR
// line on a failed read, or (without a line) when the body does not parse. Once the stream's
// end was requested, a read failing between two frames logs nothing and one inside a frame
// logs at INFO.
template <class Stream>
WireMessagePtr ReadFramedMessage(Stream& stream) {
  FrameReader reader;
  int64_t frameBytes = 0;
  bool complete = false;
  while (!complete && reader.prefixCount() < FrameReader::MAX_PREFIX_BYTES) {
    uint8_t byte = 0;
    if (stream.Read(&byte, 1) != 1) {
      if (!EndWasRequested(stream, 0)) LOG_ERROR("bad length read");
      return nullptr;
    }
    ++frameBytes;
    reader.AddPrefixByte(byte, &complete);
  }

  if (!reader.prefixComplete()) {
    LOG_ERROR("hmm, not ready for data...");
    return nullptr;
  }
  // A length of 2^31 or more reads as negative: it can never be received.
  if (reader.Remaining() < 0) {
    LOG_ERROR("Bad directBuffer (" << reader.Remaining() << ")");
    return nullptr;
  }
  // The body buffer grows as the bytes arrive: each read asks for no more than fits.
  while (reader.Remaining() > 0) {
    const int32_t wanted = reader.NextReadSize();
    uint8_t* room = reader.BodySpace(wanted);
    if (room == nullptr) {
      LOG_ERROR("Bad directBuffer (" << reader.Remaining() << ")");
      return nullptr;
    }
    const int32_t got = stream.Read(room, wanted);
    if (got <= 0) {
      BQ_LOG(EndWasRequested(stream, 0) ? LogLevel::INFO : LogLevel::ERROR, "Bad body read");
      return nullptr;
    }
    frameBytes += got;
    reader.Commit(got);
  }
  WireMessagePtr message = reader.TakeMessage();
  if (!message) return nullptr;
  DeriveMessageType(*message);
  BqStats::Record(message->message_type(), frameBytes, /*received=*/true);
  return message;
}

// Writes message as one frame and counts it under its message_type (0 when absent). False
// after "bad write" (INFO once the stream's end was requested, else ERROR); the message is not
// retried and stays the caller's.
template <class Stream>
bool WriteFramedMessage(Stream& stream, const WireMessage& message) {
  size_t frameSize = 0;
  FrameBuffer frame = SerializeFrame(message, &frameSize);
  if (!frame || !stream.WriteAll(frame.get(), frameSize)) {
    // Once our own side ended the stream a failing write is that end, not an error.
    BQ_LOG(EndWasRequested(stream, 0) ? LogLevel::INFO : LogLevel::ERROR, "bad write");
    return false;
  }
  BqStats::Record(message.message_type(), static_cast<int64_t>(frameSize), /*received=*/false);
  return true;
}

// Writes the frames of batch with one WriteAll and counts each under its type, as
// WriteFramedMessage does for one; false after the same "bad write" line, and then none of them
// is counted.
template <class Stream>
bool WriteFrameBatch(Stream& stream, const FrameBatch& batch) {
  if (!stream.WriteAll(batch.data(), batch.size())) {
    BQ_LOG(EndWasRequested(stream, 0) ? LogLevel::INFO : LogLevel::ERROR, "bad write");
    return false;
  }
  for (const FrameBatch::Entry& entry : batch.entries()) {
    BqStats::Record(entry.type, entry.frameBytes, /*received=*/false);
  }
  return true;
}

#endif  // BQCLI_NET_FRAMED_IO_H_
