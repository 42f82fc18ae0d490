/*
 * Tests the gate first on one thread with nested holds, then with writers and holders competing,
 * and last behind a real Logger. The first two read the string stream directly, which is sound
 * while a hold lasts or after the threads have been joined. The Logger test shows that a closed
 * gate delays the console alone.
 */
#include "log/ConsoleGate.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/Logger.h"

namespace {

TEST(ConsoleGateTest, HoldsLinesWhileClosedAndLetsThemThroughInOrder) {
  struct Case {
    const char* name;
    bool enabled;
    size_t maxHeld;
    const char* whileClosed;
    const char* afterOpen;
  } cases[] = {
      {"enabled", true, 10, "", "a\nb\nc\nd\ne\n"},
      {"disabled writes at once", false, 10, "a\nb\nc\nd\ne\n", "a\nb\nc\nd\ne\n"},
      {"bounded", true, 3, "",
       "a\nb\nc\n(2 more log lines came while a dialog was up; session.log has them)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    ConsoleGate gate(out, c.enabled, c.maxHeld);
    {
      ConsoleGate::Hold outer(gate);
      for (const char* line : {"a\n", "b\n", "c\n"}) gate.Write(line, true);
      {
        ConsoleGate::Hold inner(gate);
        // Two holders are counted here. When inner ends one remains, so "e" below is still held.
        gate.Write("d\n", true);
      }
      gate.Write("e\n", true);
      EXPECT_EQ(out.str(), c.whileClosed);
    }
    // With room for 3, "a", "b" and "c" are kept, while "d" and "e" are just counted, which gives
    // the "2 more" line.
    EXPECT_EQ(out.str(), c.afterOpen);
    gate.Write("f\n", true);
    EXPECT_EQ(out.str(), std::string(c.afterOpen) + "f\n");
  }
}

// Writers and holders on several threads: nothing reaches the stream while any holder has the
// gate closed, and in the end every line is there once, each writer's lines in their order.
TEST(ConsoleGateTest, ConcurrentWritersAndNestedHoldersFromOtherThreads) {
  constexpr int WRITERS = 4;
  constexpr int LINES = 2000;
  std::ostringstream out;
  ConsoleGate gate(out, /*enabled=*/true);
  std::atomic<bool> writing{true};
  // Atomic because both holder threads may be inside their holds at the same time.
  std::atomic<int> changedWhileHeld{0};
  std::vector<std::thread> holders;
  for (int h = 0; h < 2; ++h) {
    holders.emplace_back([&] {
      while (writing) {
        // The hold ends with each round of the loop, giving writers a chance to get through before
        // the next one.
        ConsoleGate::Hold hold(gate);
        // No one writes to the stream while this hold lasts, so it may be read here.
        const size_t before = out.str().size();
        std::this_thread::yield();
        if (out.str().size() != before) ++changedWhileHeld;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&gate, w] {
      for (int i = 0; i < LINES; ++i) {
        gate.Write("w" + std::to_string(w) + " " + std::to_string(i) + "\n", true);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  // Cleared after the writers are done, so holders keep closing the gate for as long as lines
  // arrive. Joining them then ends the last hold, which writes out whatever was still queued
  // before out is read.
  writing = false;
  for (std::thread& t : holders) t.join();

  EXPECT_EQ(changedWhileHeld, 0);
  std::istringstream lines(out.str());
  std::vector<int> next(WRITERS, 0);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    int w = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str(), "w%d %d", &w, &i), 2) << line;
    ASSERT_TRUE(w >= 0 && w < WRITERS) << line;
    // next[w] is the number expected from writer w. A lost, repeated or swapped line breaks the
    // sequence, while lines of different writers may mix freely.
    EXPECT_EQ(i, next[w]) << line;
    next[w] = i + 1;
    ++count;
  }
  EXPECT_EQ(count, WRITERS * LINES);
}

TEST(ConsoleGateTest, TheLogFileGetsEveryLineAtOnceWhileTheConsoleWaits) {
  char dir[] = "/tmp/bqgateXXXXXX";
  // mkdtemp writes the real name into dir, so path can be built only after it.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/session.log";
  std::ostringstream console;
  ConsoleGate gate(console, /*enabled=*/true);
  Logger log(/*debugMode=*/false, path);
  // Set before the first Write, so standard output is not used by this logger.
  log.console = &gate;
  log.timestampFormatter = [](char* buffer, int length) {
    snprintf(buffer, length, "09:05:07.042");
    return buffer;
  };
  auto fileText = [&] {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  {
    ConsoleGate::Hold hold(gate);
    log.Write(LogLevel::INFO, "while the prompt is up");
    // Readable while the logger still has the file open, because a text without its own newline is
    // flushed at once.
    EXPECT_EQ(fileText(), "09:05:07.042 INFO: while the prompt is up\n");
    EXPECT_EQ(console.str(), "");
  }
  EXPECT_EQ(console.str(), "09:05:07.042 INFO: while the prompt is up\n");
  log.Close();
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
