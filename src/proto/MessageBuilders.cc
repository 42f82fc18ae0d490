/*
 * Builds protobuf messages for the outgoing queue and decides when download progress is
 * acknowledged. AcknowledgeChunk in the header joins the last two functions: ChunkCrossesPercent
 * compares the byte counts before and after an append, and MakeChunkReceived builds the reply.
 */
#include "proto/MessageBuilders.h"

#include "proto/Clock.h"

WireMessagePtr MakeTimestamp(bool request) {
  auto message = std::make_unique<WireMessage>();
  bqprotomsg::Timestamp* timestamp = message->mutable_timestamp();
  timestamp->set_request_type(request ? bqprotomsg::Timestamp::REQUEST
                                      : bqprotomsg::Timestamp::RESPONSE);
  timestamp->set_timestamp(static_cast<uint64_t>(CurrentSeconds()));
  return message;
}

void SendPingSeries(OutgoingQueue& queue, const StopWait& wait) {
  for (int i = 0; i < PING_SERIES_COUNT; ++i) {
    QueueMessage(queue, MakeTimestamp(/*request=*/true));
    if (wait(std::chrono::microseconds(1000000))) return;
  }
}

// Whole percent of total; the product is taken in 128 bits so no 64-bit size overflows it.
static uint64_t WholePercent(uint64_t bytes, uint64_t total) {
  const unsigned __int128 scaled = static_cast<unsigned __int128>(bytes) * 100;
  return static_cast<uint64_t>(scaled / total);
}

bool ChunkCrossesPercent(uint64_t before, uint64_t after, uint64_t total) {
  // Tested first so that an empty file, 0 of 0, counts as complete; the next line then keeps a
  // zero total away from the division.
  if (after == total) return true;
  if (total == 0) return false;
  // With a total of 200, going from 1 to 2 bytes moves from 0 to 1 percent and returns true; 2 to
  // 3 stays at 1 percent and returns false.
  return WholePercent(after, total) > WholePercent(before, total);
}

WireMessagePtr MakeChunkReceived(uint32_t transferId, uint64_t byteCount) {
  auto message = std::make_unique<WireMessage>();
  bqprotomsg::FileChunkReceived* ack = message->mutable_file_chunk_received();
  ack->set_transfer_id(transferId);
  ack->set_byte_count(byteCount);
  return message;
}
