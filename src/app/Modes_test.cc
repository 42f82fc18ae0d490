#include "app/Modes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "BuildConfig.h"

namespace {

std::string RunMode(std::vector<const char*> args) {
  args.insert(args.begin(), "bqcli");
  std::ostringstream out;
  EXPECT_TRUE(RunPrintMode(ParseLaunchOptions(static_cast<int>(args.size()), args.data()), out));
  return out.str();
}

TEST(Modes, UsageAndVersion) {
  const std::string usage = std::string("\n") + USAGE_TEXT + "\n";
  EXPECT_EQ(RunMode({"a", "b", "c", "d", "e"}), usage);
  EXPECT_EQ(RunMode({"help"}), usage);
  EXPECT_EQ(RunMode({"--VERSION"}), "1.1.3-6-g4af4c9d\n");
}

TEST(Modes, OtherModesAreNotPrintModes) {
  std::ostringstream out;
  for (auto args : {std::vector<const char*>{"bqcli", "--collect"}, {"bqcli", "somehost"}}) {
    EXPECT_FALSE(RunPrintMode(ParseLaunchOptions(2, args.data()), out));
  }
  EXPECT_EQ(out.str(), "");
}

TEST(Modes, VersionFileInTheCurrentDirectory) {
  char dir[] = "/tmp/bqmodesXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir), 0);
  EXPECT_EQ(RunMode({"--versionfile"}), "");
  std::ifstream file("VERSION");
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), "1.1.3-6-g4af4c9d\n");

  ASSERT_EQ(chmod(".", 0500), 0);  // unwritable: silently nothing (root ignores the bits)
  EXPECT_EQ(RunMode({"versionfile"}), "");
  ASSERT_EQ(chdir(old), 0);
}

}  // namespace
