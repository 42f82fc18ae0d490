// The module's callback threads: finished ones are joined when the next one starts.
#include "gui/common/CallbackThreads.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>

namespace {

// Waits until the thread tid of this process has ended; false after 20 s.
bool WaitForThreadEnd(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  for (int round = 0; round < 20000 && std::filesystem::exists(task); ++round) {
    poll(nullptr, 0, 1);
  }
  return !std::filesystem::exists(task);
}

// Each "Check for updates" press starts a thread; one that has ended is joined by the next
// press, so only the running ones are held. The end is joined whatever runs.
TEST(CallbackThreads, FinishedOnesAreJoinedAsNewOnesStart) {
  CallbackThreads threads;
  for (int press = 0; press < 3; ++press) {
    std::promise<pid_t> tid;
    ASSERT_TRUE(threads.Start([&tid] { tid.set_value(static_cast<pid_t>(syscall(SYS_gettid))); }));
    ASSERT_TRUE(WaitForThreadEnd(tid.get_future().get()));
    EXPECT_EQ(threads.Held(), 1u) << press;  // this one: the earlier ones were joined
  }
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> running;
  ASSERT_TRUE(threads.Start([&running, released] {
    running.set_value();
    released.wait();
  }));
  running.get_future().wait();
  EXPECT_EQ(threads.Held(), 1u);
  ASSERT_TRUE(threads.Start([released] { released.wait(); }));
  EXPECT_EQ(threads.Held(), 2u);  // both still running
  release.set_value();
  threads.JoinAll();
  EXPECT_EQ(threads.Held(), 0u);
  EXPECT_FALSE(threads.Start([] { ADD_FAILURE() << "ran after JoinAll"; }));
}

}  // namespace
