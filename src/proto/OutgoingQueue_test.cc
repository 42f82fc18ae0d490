#include "proto/OutgoingQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

WireMessagePtr Numbered(uint32_t id) {
  auto message = std::make_unique<WireMessage>();
  message->mutable_start_sending_file()->set_transfer_id(id);
  return message;
}

// Only a message with nothing queued ahead of it and nobody on the wire skips the queue.
TEST(OutgoingQueue, PushOrWriteSkipsOnlyAnEmptyIdleQueue) {
  struct Case {
    const char* name;
    bool open;
    bool writer;
    bool queuedAhead;
    bool wireBusy;  // another thread holds the wire lock
    std::vector<uint32_t> written;
    std::vector<uint32_t> queued;
  } cases[] = {
      {"empty and idle", true, true, false, false, {2}, {}},
      {"no writer", true, false, false, false, {}, {2}},
      {"a message queued ahead", true, true, true, false, {}, {1, 2}},
      {"the wire busy", true, true, false, true, {}, {2}},
      {"queue not open", false, true, false, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingQueue queue;
    if (c.open) queue.Open();
    std::vector<uint32_t> written;
    if (c.writer) {
      queue.SetWriter([&](WireMessage& message) {
        written.push_back(message.start_sending_file().transfer_id());
        return true;
      });
    }
    if (c.queuedAhead) QueueMessage(queue, Numbered(1));
    std::promise<void> holding;
    std::promise<void> release;
    std::thread holder;
    if (c.wireBusy) {
      holder = std::thread([&] {
        std::unique_lock<std::mutex> wire = queue.LockWire();
        holding.set_value();
        release.get_future().wait();
      });
      holding.get_future().wait();
    }
    queue.PushOrWrite(Numbered(2));  // never waits for the wire
    if (holder.joinable()) {
      release.set_value();
      holder.join();
    }
    std::vector<uint32_t> queued;
    while (WireMessagePtr message = queue.Pop()) {
      queued.push_back(message->start_sending_file().transfer_id());
    }
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(queued, c.queued);
  }
}

// A producer whose messages now skip the queue and now wait in it, while a taker drains the
// queue under the wire lock as the send thread does: on the wire they keep their order.
TEST(OutgoingQueue, SkippingAndQueueingKeepTheOrderOnTheWire) {
  constexpr uint32_t COUNT = 20000;
  OutgoingQueue queue;
  queue.Open();
  std::vector<uint32_t> wire;  // guarded by the wire lock
  std::atomic<uint32_t> direct{0};
  queue.SetWriter([&](WireMessage& message) {
    wire.push_back(message.start_sending_file().transfer_id());
    ++direct;
    return true;
  });
  std::atomic<bool> produced{false};
  std::thread taker([&] {
    for (;;) {
      // Read before the look into the queue: an empty queue after the last message was
      // produced is really drained, while the last message may still come after an empty look.
      const bool allProduced = produced;
      std::unique_lock<std::mutex> lock = queue.LockWire();
      if (WireMessagePtr message = queue.Pop()) {
        wire.push_back(message->start_sending_file().transfer_id());
        continue;
      }
      lock.unlock();
      if (allProduced) return;
      queue.WaitForMessage(milliseconds(1));
    }
  });
  for (uint32_t id = 1; id <= COUNT; ++id) {
    // Every few messages a plain push, so that later ones find the queue busy.
    if (id % 7 == 0) {
      QueueMessage(queue, Numbered(id));
    } else {
      queue.PushOrWrite(Numbered(id));
    }
  }
  produced = true;
  taker.join();
  queue.SetWriter(nullptr);
  ASSERT_EQ(wire.size(), COUNT);
  for (uint32_t i = 0; i < COUNT; ++i) {
    if (wire[i] != i + 1) {
      ADD_FAILURE() << "message " << wire[i] << " went out at place " << i + 1;
      break;
    }
  }
  // Both ways were taken, or the test showed nothing.
  EXPECT_GT(direct.load(), 0u);
  EXPECT_LT(direct.load(), COUNT);
}

}  // namespace
