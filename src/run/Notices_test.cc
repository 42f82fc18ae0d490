#include "run/Notices.h"

#include <gtest/gtest.h>

namespace {

TEST(Notices, TheFirstOfABurstIsShownAndCountsTheOthers) {
  Notices notices;
  Notice notice;
  EXPECT_FALSE(notices.Take(&notice));

  notices.Post("Download failed", "a");
  notices.Post("Download failed", "b");
  notices.Post("Download finished", "c");
  ASSERT_TRUE(notices.Take(&notice));
  EXPECT_EQ(notice.title, "Download failed");
  EXPECT_EQ(notice.text, "a");
  EXPECT_EQ(notice.more, 2);

  // While its window is up, a notice joins the burst and gets no window of its own.
  notices.Post("Download failed", "d");
  EXPECT_FALSE(notices.Take(&notice));
  notices.Shown();
  EXPECT_FALSE(notices.Take(&notice));

  // After the window, a new burst.
  notices.Post("Download finished", "e");
  ASSERT_TRUE(notices.Take(&notice));
  EXPECT_EQ(notice.text, "e");
  EXPECT_EQ(notice.more, 0);
  notices.Shown();
}

}  // namespace
