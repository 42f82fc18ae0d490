#include "proto/OutgoingQueue.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "proto/MessageBuilders.h"

namespace {

using std::chrono::milliseconds;
// Long enough that a wait that is not ended early fails the test by its time limit.
constexpr milliseconds FOREVER = std::chrono::hours(1);

TEST(OutgoingQueue, DiscardsUntilOpenThenKeepsOrder) {
  OutgoingQueue queue;
  QueueMessage(queue, MakeTimestamp(true));
  EXPECT_EQ(queue.Size(), 0u);
  queue.Open();
  for (uint32_t id = 1; id <= 3; ++id) {
    auto message = std::make_unique<WireMessage>();
    message->mutable_start_sending_file()->set_transfer_id(id);
    QueueMessage(queue, std::move(message));
  }
  for (uint32_t id = 1; id <= 3; ++id) {
    WireMessagePtr message = queue.PopWait(milliseconds(0));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->start_sending_file().transfer_id(), id);
  }
  EXPECT_EQ(queue.Pop(), nullptr);
}

// A waiting taker gets a message as soon as it is pushed, and Wake ends a wait without one.
TEST(OutgoingQueue, PopWaitEndsOnPushOrWake) {
  OutgoingQueue queue;
  queue.Open();
  auto taken = std::async(std::launch::async, [&] { return queue.PopWait(FOREVER); });
  QueueMessage(queue, MakeTimestamp(true));
  WireMessagePtr message = taken.get();
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->has_timestamp());

  auto woken = std::async(std::launch::async, [&] { return queue.PopWait(FOREVER); });
  queue.Wake();
  EXPECT_EQ(woken.get(), nullptr);
  // A wake is used up by the wait it ended (or by the next one when none waited).
  queue.Wake();
  EXPECT_EQ(queue.PopWait(FOREVER), nullptr);
  EXPECT_EQ(queue.PopWait(milliseconds(1)), nullptr);
}

}  // namespace
