/*
 * Tests where print job files are created and how a print outcome is worded. The first test steers
 * the folder choice through environment variables and inspects the files on disk; the second runs
 * a table of failures through the text function and needs neither files nor CUPS.
 */
#include "transfer/PrintJobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "net/testing/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  // A null value unsets the variable for the scope. The old value is copied because the pointer
  // from getenv may not survive the setenv below, and had_ tells a variable set to the empty
  // string from one that was not set.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, not copied, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// The runtime folder when it is one, else the temporary folder; the file is "printjob" +
// 6 characters + ".pdf", mode 0600 whatever the umask, and a new one each time.
TEST(PrintJobs, JobFilesArePrivateInTheRuntimeOrTemporaryFolder) {
  TempDir runtime, temporary;
  // With an empty mask nothing is stripped from a new file's mode, so the 0600 checked below has
  // to come from the creation itself.
  const mode_t previousMask = umask(0);
  const struct {
    const char* name;
    const char* runtime;
    std::string expectedFolder;
  } cases[] = {
      {"runtime folder", runtime.path().c_str(), runtime.path()},
      {"no runtime folder", nullptr, temporary.path()},
      {"runtime folder missing", "/nonexistent/run", temporary.path()},
      {"relative runtime folder", "run", temporary.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv xdg("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv tmp("TMPDIR", temporary.path().c_str());
    std::string first, second, why;
    ASSERT_TRUE(CreatePrintJobFile(&first, &why)) << why;
    ASSERT_TRUE(CreatePrintJobFile(&second, &why)) << why;
    EXPECT_NE(first, second);
    const fs::path path(first);
    EXPECT_EQ(path.parent_path(), c.expectedFolder);
    EXPECT_EQ(path.filename().string().rfind("printjob", 0), 0u);
    EXPECT_EQ(path.extension(), ".pdf");
    EXPECT_EQ(path.filename().string().size(), std::string("printjobXXXXXX.pdf").size());
    struct stat status = {};
    ASSERT_EQ(stat(first.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    fs::remove(first);
    fs::remove(second);
  }
  umask(previousMask);
}

TEST(PrintJobs, EachFailureReadsAsItsReason) {
  const struct {
    CupsFailure failure;
    const char* chosen;
    const char* text;
  } cases[] = {
      {CupsFailure::NONE, "", ""},
      {CupsFailure::NO_DESTINATION, "", "no printer is configured"},
      {CupsFailure::NO_DESTINATION, "labels", "the printer labels is not known to CUPS"},
      {CupsFailure::NOT_RUNNING, "", "CUPS is not running"},
      {CupsFailure::REFUSED, "", "the printer refused the job (Forbidden)"},
  };
  for (const auto& c : cases) {
    CupsOutcome outcome;
    outcome.failure = c.failure;
    // Set in every case to show that the reason appears in the text for REFUSED alone.
    outcome.reason = "Forbidden";
    EXPECT_EQ(PrintFailureText(outcome, c.chosen), c.text);
  }
}

}  // namespace
