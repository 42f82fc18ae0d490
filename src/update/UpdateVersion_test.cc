/*
 * Checks version texts from parsing through comparison to formatting. One table runs the parser
 * over accepted and refused texts, a second test gives it no text at all, and the last compares
 * and prints values that the parser made.
 */
#include "update/UpdateVersion.h"

#include <gtest/gtest.h>

namespace {

struct VersionCase {
  const char* text;
  bool parses;
  // Looked at only when parses is true, since a refused text may leave version partly filled.
  UpdateVersion expected;
};

TEST(ParseVersionString, ReadsFourNumbersAndRefusesWhatIsNotOne) {
  const VersionCase cases[] = {
      {"1.1.3-6-g4af4c9d", true, {{1, 1, 3, 6}}},
      {"1.1.4", true, {{1, 1, 4, 0}}},
      {"1.1.4-0-gdemo", true, {{1, 1, 4, 0}}},
      {"1.1.3.6", true, {{1, 1, 3, 6}}},
      {"2", true, {{2, 0, 0, 0}}},
      {"", true, {{0, 0, 0, 0}}},
      {"1..3", true, {{1, 0, 3, 0}}},
      {"1.2.3.4.x.y", true, {{1, 2, 3, 4}}},  // past the fourth piece nothing is read
      {"007.1.1.1", true, {{7, 1, 1, 1}}},
      {"2147483647.0.0.1", true, {{2147483647, 0, 0, 1}}},
      {"2147483648.0.0.1", false, {}},  // does not fit 32 bits
      {"1.99999999999999999999", false, {}},
      {"1.2.x", false, {}},
      {"1.2.+3", false, {}},
      {"1.2. 3", false, {}},
      {"v1.2", false, {}},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.text);
    UpdateVersion version;
    ASSERT_EQ(ParseVersionString(c.text, version), c.parses);
    if (c.parses) {
      EXPECT_EQ(version.parts, c.expected.parts);
    }
  }
}

TEST(ParseVersionString, FailsWithoutText) {
  UpdateVersion version;
  EXPECT_FALSE(ParseVersionString(nullptr, version));
}

TEST(UpdateVersion, ComparesMajorThenMinorThenPatchThenBuild) {
  // EXPECT_TRUE, because gtest's ASSERT macros return without a value and so cannot stand in a
  // lambda that returns one.
  auto parse = [](const char* text) {
    UpdateVersion version;
    EXPECT_TRUE(ParseVersionString(text, version)) << text;
    return version;
  };
  EXPECT_LT(parse("1.1.3-6-g4af4c9d"), parse("1.1.4"));
  EXPECT_LT(parse("1.1.3.6"), parse("1.1.3.7"));
  EXPECT_LT(parse("1.9.9.9"), parse("2"));
  EXPECT_FALSE(parse("1.1.3.6") < parse("1.1.3-6-gother"));
  EXPECT_FALSE(parse("1.2") < parse("1.1.9.9"));
  EXPECT_EQ(FormatVersion(parse("1.1.3-6-g4af4c9d")), "1.1.3.6");
  EXPECT_EQ(FormatVersion(parse("2147483647.2147483647.2147483647.2147483647")),
            "2147483647.2147483647.2147483647.2147483647");
}

}  // namespace
