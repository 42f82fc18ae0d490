/*
 * Runs one table of arguments, gate states and phases through WriteEntry, with a fresh gate per
 * row, and checks the decision, the result and errno.
 */
#include "common/WriteEntry.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace bqplugin {
namespace {

constexpr int RUNNING = 1;

TEST(WriteEntry, RefusesWhatCannotBeWrittenAndEntersTheGateOtherwise) {
  const char data[] = "x";
  struct Case {
    const char* name;
    const char* data;
    int32_t length;
    bool stopped;
    int phase;
    bool proceed;
    int32_t result;
    int error;  // errno when result is -1
  } cases[] = {
      {"null data", nullptr, 1, false, RUNNING, false, -1, EINVAL},
      {"negative length", data, -1, false, RUNNING, false, -1, EINVAL},
      {"nothing to write", data, 0, false, RUNNING, false, 0, 0},
      {"stopped", data, 1, true, RUNNING, false, -1, ESHUTDOWN},
      {"not running", data, 1, false, 0, false, -1, ENOTCONN},
      {"running", data, 1, false, RUNNING, true, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseGate gate;
    if (c.stopped) {
      ASSERT_TRUE(gate.CloseAndWait());
    }
    const std::atomic<int> phase{c.phase};
    // Cleared so that a value left by an earlier row cannot satisfy the check below.
    errno = 0;
    {
      // The inner scope destroys entry before the gate is closed. In the "running" row it holds
      // the gate, so CloseAndWait in the same scope would never return.
      WriteEntry entry(gate, c.data, c.length, phase, RUNNING);
      EXPECT_EQ(entry.Proceed(), c.proceed);
      // Result() matters only on refusal; a write that may proceed still carries the initial -1.
      if (!c.proceed) {
        EXPECT_EQ(entry.Result(), c.result);
        if (c.result == -1) {
          EXPECT_EQ(errno, c.error);
        }
      }
    }
    // Whatever entered the gate has left it: closing does not wait.
    if (!c.stopped) {
      EXPECT_TRUE(gate.CloseAndWait());
    }
  }
}

}  // namespace
}  // namespace bqplugin
