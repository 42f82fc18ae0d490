#include "proto/MessageBuilders.h"

#include <gtest/gtest.h>

#include "proto/Clock.h"

namespace {

using namespace bqprotomsg;

// A download held in memory, as the transfer object offers it.
struct MemoryTransfer {
  uint64_t total = 0;
  std::string data;
  uint64_t ReceivedBytes() const { return data.size(); }
  uint64_t TotalSize() const { return total; }
  void Append(const std::string& chunk) { data += chunk; }
};

// Feeds `total` bytes in chunks of `chunkSize` and returns the acknowledged byte counts.
std::vector<uint64_t> Acknowledgements(uint64_t total, uint64_t chunkSize) {
  OutgoingQueue queue;
  queue.Open();
  MemoryTransfer transfer{total, {}};
  FileChunk chunk;
  chunk.set_transfer_id(9);
  for (uint64_t sent = 0; sent < total; sent += chunkSize) {
    chunk.set_data(std::string(std::min(chunkSize, total - sent), 'c'));
    AcknowledgeChunk(queue, transfer, chunk);
  }
  EXPECT_EQ(transfer.data.size(), total);
  std::vector<uint64_t> counts;
  while (WireMessagePtr ack = queue.Pop()) {
    EXPECT_EQ(ack->file_chunk_received().transfer_id(), 9u);
    counts.push_back(ack->file_chunk_received().byte_count());
  }
  return counts;
}

TEST(AcknowledgeChunk, OncePerWholePercentAndAtTheEnd) {
  EXPECT_EQ(Acknowledgements(1000, 100),
            (std::vector<uint64_t>{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}));

  std::vector<uint64_t> counts = Acknowledgements(1000000, 1024);
  ASSERT_EQ(counts.size(), 100u);
  for (size_t i = 0; i + 1 < counts.size(); ++i) {
    EXPECT_EQ(counts[i] % 1024, 0u);              // bytes received so far, at a chunk end
    EXPECT_EQ(counts[i] * 100 / 1000000, i + 1);  // the first chunk past each percent
  }
  EXPECT_EQ(counts.back(), 1000000u);
}

TEST(AcknowledgeChunk, PercentagesOfHugeAndEmptyTotals) {
  const uint64_t fiveGiB = uint64_t{5} << 30;
  EXPECT_FALSE(ChunkCrossesPercent(0, fiveGiB / 100 - 1, fiveGiB));
  EXPECT_TRUE(ChunkCrossesPercent(0, fiveGiB / 100 + 1, fiveGiB));
  EXPECT_TRUE(ChunkCrossesPercent(fiveGiB - 1, fiveGiB, fiveGiB));
  const uint64_t huge = UINT64_MAX - 5;
  EXPECT_FALSE(ChunkCrossesPercent(huge / 2, huge / 2 + 1, huge));
  // A download announced as empty that still gets data: stored, never acknowledged.
  EXPECT_FALSE(ChunkCrossesPercent(0, 10, 0));
}

TEST(MakeTimestamp, RequestOrResponseWithTheCurrentSecond) {
  const int64_t before = CurrentSeconds();
  WireMessagePtr request = MakeTimestamp(true);
  EXPECT_EQ(request->timestamp().request_type(), Timestamp::REQUEST);
  EXPECT_GE(static_cast<int64_t>(request->timestamp().timestamp()), before);
  EXPECT_LE(static_cast<int64_t>(request->timestamp().timestamp()), CurrentSeconds());
  EXPECT_FALSE(request->has_message_type());
  EXPECT_EQ(MakeTimestamp(false)->timestamp().request_type(), Timestamp::RESPONSE);
}

TEST(SendPingSeries, TwentyNineRequestsOneSecondApart) {
  OutgoingQueue queue;
  queue.Open();
  std::vector<size_t> queuedAtSleep;
  std::chrono::microseconds slept{0};
  SendPingSeries(queue, [&](std::chrono::microseconds d) {
    queuedAtSleep.push_back(queue.Size());
    slept += d;
    return false;
  });
  EXPECT_EQ(queue.Size(), 29u);
  EXPECT_EQ(queuedAtSleep.front(), 1u);  // the first goes out before any sleep
  EXPECT_EQ(queuedAtSleep.size(), 29u);  // a sleep after the last one too
  EXPECT_EQ(slept, std::chrono::seconds(29));
  while (WireMessagePtr m = queue.Pop())
    EXPECT_EQ(m->timestamp().request_type(), Timestamp::REQUEST);
}

// The session ends during the third wait: no request after it, no further wait.
TEST(SendPingSeries, EndsWithTheSession) {
  OutgoingQueue queue;
  queue.Open();
  int waits = 0;
  SendPingSeries(queue, [&](std::chrono::microseconds) { return ++waits == 3; });
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(queue.Size(), 3u);
}

TEST(Stopwatch, MeasuresFromItsStart) {
  Stopwatch watch;
  watch.SetStart(CurrentSeconds() - 10);
  const long double elapsed = watch.Elapsed();
  EXPECT_GE(elapsed, 10.0L);
  EXPECT_LT(elapsed, 12.0L);
}

}  // namespace
