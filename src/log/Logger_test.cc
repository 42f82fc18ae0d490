/*
 * Sends lines through the process-wide pointer and compares what reaches standard output and the
 * file. The fixture gives each of its tests a new folder and clears the pointer afterwards; tests
 * that compare whole lines install a fixed clock. The loggers are locals of the test bodies and
 * keep the default console gate, so these lines go to the real standard output, which is captured.
 */
#include "log/Logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

char* FixedTimestamp(char* buffer, int length) {
  // strncpy fills the rest of the buffer with zeros, so the 12 characters end properly in the 32
  // bytes that Write passes.
  strncpy(buffer, "09:05:07.042", length);
  return buffer;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/bqlogXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    path = std::string(dir) + "/session.log";
  }
  // By now the test's own logger is gone, so the pointer must not stay set for the next test.
  void TearDown() override { logger.store(nullptr); }

  // Installs a logger with the fixed clock and returns what the lines wrote to stdout.
  std::string Log(Logger& log, LogLevel level, const std::string& text) {
    // Installed before the capture starts and left installed on return, so the logger has to
    // outlive any later line.
    logger.store(&log);
    ::testing::internal::CaptureStdout();
    BQ_LOG(level, text);
    return ::testing::internal::GetCapturedStdout();
  }

  std::string path;
};

TEST_F(LoggerTest, LineHasTimestampTagAndTextOnBothOutputs) {
  Logger log(/*debugMode=*/false, path);
  log.timestampFormatter = FixedTimestamp;
  struct Case {
    LogLevel level;
    const char* line;
  } cases[] = {{LogLevel::INFO, "09:05:07.042 INFO: text 7\n"},
               {LogLevel::ERROR, "09:05:07.042 ERROR: text 7\n"},
               {LogLevel::STATUS, "09:05:07.042 STATUS: text 7\n"}};
  std::string expectedFile;
  for (const Case& c : cases) {
    logger.store(&log);
    ::testing::internal::CaptureStdout();
    // The macro streams its argument, so "text " << 7 arrives as one text, "text 7".
    BQ_LOG(c.level, "text " << 7);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    expectedFile += c.line;
  }
  // No Close is needed before reading: each of these lines was flushed as it was written.
  EXPECT_EQ(ReadFile(path), expectedFile);
}

TEST_F(LoggerTest, TextWithItsOwnNewlineGetsNoSecond) {
  Logger log(false, path);
  log.timestampFormatter = FixedTimestamp;
  EXPECT_EQ(Log(log, LogLevel::INFO, "Tue Dec 15 09:05:07 2026\n"),
            "09:05:07.042 INFO: Tue Dec 15 09:05:07 2026\n");
}

TEST_F(LoggerTest, DebugLinesOnlyInDebugMode) {
  Logger quiet(false, path);
  EXPECT_EQ(Log(quiet, LogLevel::DEBUG, "hidden"), "");
  quiet.SetDebugMode(true);
  // This logger runs on the real clock, so just the part from the tag on can be compared.
  EXPECT_NE(Log(quiet, LogLevel::DEBUG, "shown").find(" DEBUG: shown"), std::string::npos);
}

TEST_F(LoggerTest, NothingWithoutLoggerOrFileOrAfterClose) {
  logger.store(nullptr);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(LogLine(LogLevel::ERROR, "nobody"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  Logger unwritable(false, "/nonexistent-dir/session.log");
  // The line is missing from the console too, because Write gives up before it reaches either
  // output.
  EXPECT_EQ(Log(unwritable, LogLevel::ERROR, "lost"), "");

  Logger closed(false, path);
  closed.Close();
  EXPECT_EQ(Log(closed, LogLevel::ERROR, "late"), "");
}

TEST_F(LoggerTest, ConstructionTruncatesTheFile) {
  {
    Logger first(false, path);
    Log(first, LogLevel::INFO, "first run");
  }
  // The inner block has destroyed the first logger, so its line is in the file before this one
  // opens and empties it.
  Logger second(false, path);
  EXPECT_EQ(ReadFile(path), "");
}

TEST(GetTimestamp, FormatsMillisecondsOfLocalTime) {
  char buffer[32] = {};
  EXPECT_EQ(GetTimestamp(buffer, sizeof buffer), buffer);
  const std::string stamp = buffer;
  ASSERT_EQ(stamp.size(), 12u) << stamp;
  // These are the digit places of "HH:MM:SS.mmm"; the separators at 2, 5 and 8 are checked next.
  for (size_t i : {0, 1, 3, 4, 6, 7, 9, 10, 11}) EXPECT_TRUE(isdigit(stamp[i])) << stamp;
  EXPECT_EQ(stamp.substr(2, 1) + stamp.substr(5, 1) + stamp.substr(8, 1), "::.");
  char shortBuffer[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
  // Length 5 fills places 0 to 4, so the "x" at place 5 shows whether the limit was kept.
  GetTimestamp(shortBuffer, 5);  // copies at most length bytes
  EXPECT_EQ(shortBuffer[5], 'x');
}

}  // namespace
