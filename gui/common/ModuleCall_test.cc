/*
 * Checks that exceptions stop at Guarded and that the text helpers handle null, negative and too
 * small arguments.
 */
#include "gui/common/ModuleCall.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(ModuleCall, ExceptionsBecomeTheFallback) {
  EXPECT_EQ(Guarded(7, []() -> int { throw std::runtime_error("no"); }), 7);
  EXPECT_EQ(Guarded(7, [] { return 3; }), 3);
  bool ran = false;
  Guarded([&] {
    ran = true;
    throw 1;
  });
  EXPECT_TRUE(ran);
}

TEST(ModuleCall, CopiesOnlyWhatFitsWithItsZero) {
  char buffer[4] = "abc";
  // Four characters and the zero need five bytes, so the old text stays.
  EXPECT_FALSE(CopyText("wxyz", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "abc");
  EXPECT_TRUE(CopyText("xyz", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "xyz");
  // BufferSize turns -1 into 0, which has no room even for the zero of an empty text.
  EXPECT_FALSE(CopyText("", buffer, BufferSize(-1)));
  EXPECT_FALSE(CopyText("", nullptr, 4));
  EXPECT_EQ(Text(nullptr), "");
  EXPECT_EQ(Text("t"), "t");
}

}  // namespace
