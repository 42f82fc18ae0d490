#include "gui/common/ProgressLatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using std::chrono::milliseconds;

TEST(ProgressLatch, HideBeforeOpenIsLatchedForTheNextOpenOnly) {
  ProgressLatch latch;
  EXPECT_FALSE(latch.Hide());  // a fast failure hides before the window is shown
  EXPECT_FALSE(latch.Open());  // the window then does not open at all
  EXPECT_TRUE(latch.Open());   // the latch was used up
  EXPECT_FALSE(latch.HideRequested());
  latch.Close();
}

TEST(ProgressLatch, AnotherWindowForgetsAStaleHide) {
  ProgressLatch latch;
  latch.Hide();
  latch.ForgetLatchedHide();  // e.g. the error dialog and the next login were shown
  ASSERT_TRUE(latch.Open());
  EXPECT_FALSE(latch.HideRequested());
  EXPECT_FALSE(latch.WaitForHide(milliseconds(1)));
  latch.Close();
}

TEST(ProgressLatch, HideOfAnOpenWindowIsNotLatched) {
  ProgressLatch latch;
  ASSERT_TRUE(latch.Open());
  EXPECT_TRUE(latch.Hide());
  EXPECT_TRUE(latch.HideRequested());
  latch.Close();
  EXPECT_TRUE(latch.Open());  // nothing was left over for the next window
  latch.Close();
  EXPECT_FALSE(latch.Hide());  // closed again: this one latches
  EXPECT_FALSE(latch.Open());
}

TEST(ProgressLatch, HideFromAnotherThreadEndsTheWait) {
  ProgressLatch latch;
  ASSERT_TRUE(latch.Open());
  // The hide comes only once the waiter sleeps on the latch, and finds the window open.
  // (After 10 s it hides all the same, and the test fails on sawWaiter.)
  bool sawWaiter = false;
  bool hidOpenWindow = false;
  std::thread hider([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(sawWaiter = latch.Waiters() > 0) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    hidOpenWindow = latch.Hide();
  });
  EXPECT_TRUE(latch.WaitForHide(milliseconds(-1)));
  hider.join();
  EXPECT_TRUE(sawWaiter);
  EXPECT_TRUE(hidOpenWindow);
  EXPECT_EQ(latch.Waiters(), 0);
  latch.Close();
}

}  // namespace
