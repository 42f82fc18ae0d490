#include "proto/OutgoingQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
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

WireMessagePtr DisplayOf(int64_t size) {
  auto message = std::make_unique<WireMessage>();
  message->mutable_display()->set_display_data(std::string(static_cast<size_t>(size), 'd'));
  return message;
}

// The display data queued is counted from push to pop; a waiter for room gets it once the
// send side has taken the queue down to the limit.
TEST(OutgoingQueue, CountsDisplayDataAndWakesWaitersForRoom) {
  const auto never = [] { return false; };
  OutgoingQueue queue;
  QueueMessage(queue, DisplayOf(5));  // discarded: not open
  EXPECT_EQ(queue.DisplayBytes(), 0);
  queue.Open();
  QueueMessage(queue, MakeTimestamp(true));
  QueueMessage(queue, DisplayOf(OUTGOING_DISPLAY_LIMIT_BYTES));
  EXPECT_EQ(queue.DisplayBytes(), OUTGOING_DISPLAY_LIMIT_BYTES);
  EXPECT_TRUE(queue.WaitForDisplayRoom(FOREVER, never));  // at the limit there is room
  QueueMessage(queue, DisplayOf(1));
  EXPECT_EQ(queue.DisplayBytes(), OUTGOING_DISPLAY_LIMIT_BYTES + 1);
  EXPECT_FALSE(queue.WaitForDisplayRoom(milliseconds(1), never));

  auto waiter =
      std::async(std::launch::async, [&] { return queue.WaitForDisplayRoom(FOREVER, never); });
  EXPECT_TRUE(queue.Pop()->has_timestamp());
  EXPECT_EQ(queue.DisplayBytes(), OUTGOING_DISPLAY_LIMIT_BYTES + 1);
  EXPECT_TRUE(queue.PopWait(FOREVER)->has_display());
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(queue.DisplayBytes(), 1);
  EXPECT_EQ(queue.Pop()->display().display_data(), "d");
  EXPECT_EQ(queue.DisplayBytes(), 0);
}

// A waiter whose stop condition comes true leaves without room, woken by the run's stop (Wake)
// or by WakeDisplayWaiters.
TEST(OutgoingQueue, AStopEndsTheWaitForRoom) {
  OutgoingQueue queue;
  queue.Open();
  QueueMessage(queue, DisplayOf(OUTGOING_DISPLAY_LIMIT_BYTES + 1));
  for (const bool byWake : {true, false}) {
    std::atomic<bool> stop{false};
    auto waiter = std::async(std::launch::async, [&] {
      return queue.WaitForDisplayRoom(FOREVER, [&] { return stop.load(); });
    });
    stop = true;
    if (byWake) {
      queue.Wake();
    } else {
      queue.WakeDisplayWaiters();
    }
    EXPECT_FALSE(waiter.get()) << byWake;
  }
  EXPECT_EQ(queue.DisplayBytes(), OUTGOING_DISPLAY_LIMIT_BYTES + 1);
}

}  // namespace
