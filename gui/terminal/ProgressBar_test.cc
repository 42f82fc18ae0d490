/*
 * Pins the exact text of the progress display, then sweeps the terminal width to check what must
 * hold at every size. Fixed strings cover the layout with a bar, without one and with a cut
 * status. The sweep checks only the width and that characters stay whole.
 */
#include "gui/terminal/ProgressBar.h"

#include <gtest/gtest.h>

#include <cmath>

#include "gui/terminal/VisibleText.h"

namespace {

TEST(ProgressBar, StatusLosesItsLineEndAndShowsControls) {
  EXPECT_EQ(ProgressStatus("Checking file manifest.\r\n"), "Checking file manifest.");
  EXPECT_EQ(ProgressStatus("Could not connect to launch server."),
            "Could not connect to launch server.");
  EXPECT_EQ(ProgressStatus("x\x1b[2Jy\r\n"), "x\\x1b[2Jy");
  EXPECT_EQ(ProgressStatus("\r\n"), "");
}

TEST(ProgressBar, PercentIsClamped) {
  EXPECT_EQ(ProgressPercent(0.0f), 0);
  EXPECT_EQ(ProgressPercent(0.194444f), 19);
  EXPECT_EQ(ProgressPercent(1.0f / 9), 11);
  EXPECT_EQ(ProgressPercent(1.0f), 100);
  EXPECT_EQ(ProgressPercent(7.5f), 100);
  EXPECT_EQ(ProgressPercent(-1.0f), 0);
  EXPECT_EQ(ProgressPercent(std::nanf("")), 0);
}

TEST(ProgressBar, RendersOneLineThatNeverWraps) {
  EXPECT_EQ(RenderProgressLine(0.5f, "Checking file manifest.", 80),
            "[#########----------]  50%  Checking file manifest.");
  EXPECT_EQ(RenderProgressLine(1.0f, "", 80), "[###################] 100%");
  // 19 usable columns / 4 = 4, below the minimum of 10, so the bar is left out.
  EXPECT_EQ(RenderProgressLine(0.0f, "Establishing", 20), "  0%  Establishing");
  // 43 usable columns give a bar of 10 with 2 filled. Bar, percentage and gaps take 19, leaving
  // 24: 21 for the status and 3 for the dots.
  EXPECT_EQ(RenderProgressLine(0.25f, "a very long status text that is cut", 44),
            "[##--------]  25%  a very long status te...");
  // The two-byte characters make bytes and columns differ, so a cut counted in bytes would show
  // up.
  const std::string status =
      "Gr\xc3\xbc\xc3\x9f"
      "e aus der Ferne, mit sehr viel Text danach";
  for (int columns = 0; columns <= 120; ++columns) {
    const std::string line = RenderProgressLine(0.75f, status, columns);
    // Widths 0 and 1 leave no usable column, so the line must be empty there.
    EXPECT_LE(TextColumns(line), static_cast<size_t>(columns > 0 ? columns - 1 : 0)) << columns;
    EXPECT_EQ(VisibleText(line), line) << "cut inside a character at " << columns;
  }
}

TEST(ProgressBar, PlainLinesAndRedraws) {
  EXPECT_EQ(RenderProgressLogLine(0.194444f, "Checking file manifest."),
            "[ 19%] Checking file manifest.");
  EXPECT_EQ(RedrawLine("ab", 5), "\rab   ");
  EXPECT_EQ(RedrawLine("abcdef", 2), "\rabcdef");
}

}  // namespace
