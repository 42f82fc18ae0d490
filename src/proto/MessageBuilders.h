// Small message builders that several parts of a session share.
#ifndef BQCLI_PROTO_MESSAGE_BUILDERS_H_
#define BQCLI_PROTO_MESSAGE_BUILDERS_H_

#include <chrono>
#include <cstdint>
#include <functional>

#include "proto/OutgoingQueue.h"
#include "proto/WireMessage.h"

// A Timestamp REQUEST (or RESPONSE) stamped with CurrentSeconds; message_type left unset.
WireMessagePtr MakeTimestamp(bool request);

// Waits up to the duration, or less when the session ends meanwhile; returns whether it has
// ended.
using StopWait = std::function<bool(std::chrono::microseconds)>;

// The ping-test burst: PING_SERIES_COUNT timestamp requests, one second apart (the wait also
// follows the last one). Ends early, without another request, as soon as wait reports the end
// of the session.
constexpr int PING_SERIES_COUNT = 29;
void SendPingSeries(OutgoingQueue& queue, const StopWait& wait);

// Whether a download that grew from `before` to `after` of `total` bytes has passed a whole
// percent or is complete. A total of 0 acknowledges nothing but a complete (empty) file.
bool ChunkCrossesPercent(uint64_t before, uint64_t after, uint64_t total);

// A FileChunkReceived acknowledging byteCount bytes of transfer transferId.
WireMessagePtr MakeChunkReceived(uint32_t transferId, uint64_t byteCount);

// Stores a received download chunk in transfer and acknowledges progress on every whole
// percent and on the last chunk. Transfer offers ReceivedBytes(), TotalSize() and
// Append(const std::string&).
template <class Transfer>
void AcknowledgeChunk(OutgoingQueue& queue, Transfer& transfer,
                      const bqprotomsg::FileChunk& chunk) {
  const uint64_t before = transfer.ReceivedBytes();
  const uint64_t total = transfer.TotalSize();
  transfer.Append(chunk.data());
  const uint64_t after = transfer.ReceivedBytes();
  if (ChunkCrossesPercent(before, after, total)) {
    QueueMessage(queue, MakeChunkReceived(chunk.transfer_id(), after));
  }
}

#endif  // BQCLI_PROTO_MESSAGE_BUILDERS_H_
