#include "app/Modes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "BuildConfig.h"

namespace {

// Runs the print mode of args, which must end with status 0 and write nothing to err.
std::string RunMode(std::vector<const char*> args) {
  args.insert(args.begin(), "bqcli");
  std::ostringstream out, err;
  EXPECT_EQ(
      RunPrintMode(ParseLaunchOptions(static_cast<int>(args.size()), args.data()), out, err), 0);
  EXPECT_EQ(err.str(), "");
  return out.str();
}

// A temporary directory made the current one for the life of the object.
class InTempDir {
 public:
  InTempDir() {
    EXPECT_NE(mkdtemp(dir_), nullptr);
    EXPECT_NE(getcwd(old_, sizeof old_), nullptr);
    EXPECT_EQ(chdir(dir_), 0);
  }
  ~InTempDir() {
    EXPECT_EQ(chdir(old_), 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  char dir_[20] = "/tmp/bqmodesXXXXXX";
  char old_[4096] = {};
};

TEST(Modes, UsageAndVersion) {
  const std::string usage = std::string("\n") + USAGE_TEXT + "\n";
  EXPECT_EQ(RunMode({"a", "b", "c", "d", "e"}), usage);
  EXPECT_EQ(RunMode({"help"}), usage);
  EXPECT_EQ(RunMode({"--VERSION"}), "1.1.3-6-g4af4c9d\n");
}

TEST(Modes, OtherModesAreNotPrintModes) {
  std::ostringstream out, err;
  for (auto args : {std::vector<const char*>{"bqcli", "--collect"}, {"bqcli", "somehost"}}) {
    EXPECT_EQ(RunPrintMode(ParseLaunchOptions(2, args.data()), out, err), std::nullopt);
  }
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
}

TEST(Modes, VersionFileInTheCurrentDirectory) {
  InTempDir inTempDir;
  EXPECT_EQ(RunMode({"--versionfile"}), "");
  std::ifstream file("VERSION");
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), "1.1.3-6-g4af4c9d\n");
}

// A VERSION that cannot be written is said on err, with its cause, and fails the process.
TEST(Modes, VersionFileThatCannotBeWrittenFails) {
  const struct {
    const char* what;
    std::function<void()> make;
    const char* cause;
  } cases[] = {
      {"a directory", [] { std::filesystem::create_directory("VERSION"); }, "Is a directory"},
      {"a link into nowhere", [] { std::filesystem::create_symlink("gone/VERSION", "VERSION"); },
       "No such file or directory"},
      {"a full disk", [] { std::filesystem::create_symlink("/dev/full", "VERSION"); },
       "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InTempDir inTempDir;
    c.make();
    const char* args[] = {"bqcli", "--versionfile"};
    std::ostringstream out, err;
    EXPECT_EQ(RunPrintMode(ParseLaunchOptions(2, args), out, err), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), std::string("bqcli: Failed to write VERSION: ") + c.cause + "\n");
  }
}

}  // namespace
