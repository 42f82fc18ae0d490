/*
 * Checks the parser from both sides: accepted lines must fill the options, and refused lines must
 * give the exact message, since that text is what the user sees.
 */
#include "viewer/ViewerOptions.h"

#include <gtest/gtest.h>

namespace {

TEST(ViewerOptionsTest, TakesTheSocketAndTheDisplayIndex) {
  ViewerOptions options;
  std::string error;
  ASSERT_TRUE(ParseViewerOptions({"--fd", "7", "--display-index", "2"}, &options, &error)) << error;
  EXPECT_EQ(options.fd, 7);
  EXPECT_EQ(options.displayIndex, 2);
  // A fresh object, so the index of 0 is the default and not left over from the first parse.
  ViewerOptions plain;
  ASSERT_TRUE(ParseViewerOptions({"--fd", "3"}, &plain, &error)) << error;
  EXPECT_EQ(plain.fd, 3);
  EXPECT_EQ(plain.displayIndex, 0);
}

TEST(ViewerOptionsTest, RefusesWhatIsNotASocketNumber) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // The eleven-digit number fails on its length, while 1 parses well and fails only on the minimum
  // of 3.
  const Case cases[] = {
      {{}, "--fd is missing"},
      {{"--display-index", "1"}, "--fd is missing"},
      {{"--fd"}, "--fd needs a number"},
      {{"--fd", "x3"}, "--fd needs a number from 0 up, not \"x3\""},
      {{"--fd", "-4"}, "--fd needs a number from 0 up, not \"-4\""},
      {{"--fd", "99999999999"}, "--fd needs a number from 0 up, not \"99999999999\""},
      {{"--fd", "1"}, "--fd must name an inherited socket (3 or more), not 1"},
      {{"--fd", "5", "--host", "h"}, "unknown option \"--host\""},
  };
  for (const Case& c : cases) {
    ViewerOptions options;
    std::string error;
    EXPECT_FALSE(ParseViewerOptions(c.args, &options, &error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
