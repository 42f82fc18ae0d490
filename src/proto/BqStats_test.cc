/*
 * Checks the type range, the 64-bit totals and the locking of BqStats. The counters are static and
 * shared by the tests, so each test starts with Reset.
 */
#include "proto/BqStats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "proto/WireMessage.h"

namespace {

using namespace bqprotomsg;

TEST(BqStats, CountsTypesUpToTwentyOnly) {
  BqStats::Reset();
  for (int i = 0; i < 3; ++i) BqStats::Record(MSG_TIMESTAMP, 20, /*received=*/false);
  BqStats::Record(MSG_PLUGIN_RESTARTED, 7, false);
  // The sent total of 67 below is 3 * 20 + 7, so these 1000 bytes are left out, as are those of
  // the log message from the received total of 1.
  BqStats::Record(MSG_FILE_CHUNK, 1000, false);
  BqStats::Record(MSG_LOG, 1000, true);
  BqStats::Record(MSG_UNKNOWN, 1, true);

  EXPECT_EQ(BqStats::NumSent(MSG_TIMESTAMP), 3);
  EXPECT_EQ(BqStats::BytesSent(MSG_TIMESTAMP), 60);
  EXPECT_EQ(BqStats::NumReceived(MSG_TIMESTAMP), 0);
  EXPECT_EQ(BqStats::NumSent(20), 1);
  EXPECT_EQ(BqStats::NumSent(21), -1);
  EXPECT_EQ(BqStats::BytesReceived(-1), -1);
  EXPECT_EQ(BqStats::TotalBytesSent(), 67);
  EXPECT_EQ(BqStats::TotalBytesReceived(), 1);

  BqStats::Reset();
  EXPECT_EQ(BqStats::TotalBytesSent(), 0);
  EXPECT_EQ(BqStats::NumReceived(MSG_UNKNOWN), 0);
}

TEST(BqStats, TotalsPastFourGibibytesDoNotWrap) {
  BqStats::Reset();
  // Five times 2^30 is 5368709120, above 2^32, so a 32-bit sum would wrap.
  for (int i = 0; i < 5; ++i) BqStats::Record(MSG_DISPLAY, int64_t{1} << 30, true);
  EXPECT_EQ(BqStats::TotalBytesReceived(), int64_t{5} << 30);
}

TEST(BqStats, ConcurrentRecordsAllCount) {
  BqStats::Reset();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Even t records as received and odd t as sent; 4 * 10000 records of 3 bytes make 120000
      // bytes over both directions.
      for (int i = 0; i < 10000; ++i) BqStats::Record(MSG_DISPLAY, 3, t % 2 == 0);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(BqStats::NumSent(MSG_DISPLAY) + BqStats::NumReceived(MSG_DISPLAY), 40000);
  EXPECT_EQ(BqStats::TotalBytesSent() + BqStats::TotalBytesReceived(), 120000);
}

}  // namespace
