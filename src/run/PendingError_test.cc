/*
 * Checks which error is kept when several are recorded, and that a snapshot taken during
 * concurrent writes is whole.
 */
#include "run/PendingError.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(PendingError, FirstErrorWinsUnlessForced) {
  PendingError error;
  error.Set("first", "d1", /*force=*/false, /*clientUpdated=*/true, 1);
  error.Set("second", "d2", /*force=*/false, /*clientUpdated=*/false, 2);
  ErrorReport report = error.Snapshot();
  EXPECT_EQ(report.message, "first");
  EXPECT_EQ(report.code, 1);
  EXPECT_FALSE(report.clientUpdated);  // the mark follows every call

  error.Set("forced", "d3", /*force=*/true, false, 3);
  EXPECT_EQ(error.Snapshot().message, "forced");

  // The forced error is still pending, so nothing may be cleared; after Clear the same call
  // succeeds.
  EXPECT_FALSE(error.ClearUnlessPending());
  EXPECT_EQ(error.Snapshot().message, "forced");
  error.Clear();
  EXPECT_FALSE(error.IsPending());
  EXPECT_EQ(error.Snapshot().code, 0);
  EXPECT_TRUE(error.ClearUnlessPending());
}

TEST(PendingError, ReadersNeverSeeATornReport) {
  PendingError error;
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&error, t] {
      for (int i = 0; i < 2000; ++i) {
        // Message, detail and code all derive from t, so a mixed report shows: writer 2 stores
        // sixteen 'c' characters with code 2, and 'a' + 2 is 'c'.
        const std::string text(16, static_cast<char>('a' + t));
        error.Set(text, text, /*force=*/true, false, t);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    const ErrorReport report = error.Snapshot();
    // Until the first write the report is empty and has no first character to compare.
    if (!report.message.empty()) {
      ASSERT_EQ(report.message, report.detail);
      ASSERT_EQ(report.message[0], 'a' + report.code);
    }
  }
  for (auto& writer : writers) writer.join();
  EXPECT_TRUE(error.IsPending());
}

}  // namespace
