/*
 * Checks the Terminal class one call at a time, below the level of the dialogs. On the pty, reads
 * and waits run on a second thread while the test types keys or writes to a wake pipe, and the end
 * reason tells a finished line from Ctrl-C, Ctrl-D or a cancel. The last test reads from a pipe,
 * where lines come without key handling and the end of input takes the place of Ctrl-D.
 */
#include "gui/terminal/Terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>

#include "gui/terminal/testing/PtyPair.h"

namespace {

using std::chrono::seconds;

class TerminalOnPty : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty.ok()); }

  // Reads a line on another thread, as the module does while the test types.
  std::future<Terminal::Input> ReadLine(std::string prompt, bool echo, size_t maxBytes = 255) {
    // Takes the arguments by value, since the read goes on after this function has returned.
    return std::async(std::launch::async, [this, prompt, echo, maxBytes] {
      return terminal->ReadLine(prompt, echo, maxBytes);
    });
  }

  // Must come before terminal, which is made from it and is destroyed first.
  PtyPair pty;
  std::unique_ptr<Terminal> terminal = pty.SlaveTerminal();
};

TEST_F(TerminalOnPty, ReadsAnEchoedLineAndRestoresTheSettings) {
  termios before = {};
  ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
  auto line = ReadLine("User name: ", /*echo=*/true);
  ASSERT_TRUE(pty.WaitFor("User name: "));
  // Two literals, because in a single one the e would be read as a further hex digit of \x7f. The
  // delete key takes back the f, so the line ends up as alice.
  pty.Type(
      "alicf\x7f"
      "e\r");
  ASSERT_EQ(line.wait_for(seconds(20)), std::future_status::ready);
  const Terminal::Input input = line.get();
  EXPECT_EQ(input.end, Terminal::End::LINE);
  EXPECT_EQ(input.text, "alice");
  // Erasing on the screen takes three steps: back over the f, a blank on top of it, and back again
  // before the e is written.
  EXPECT_TRUE(pty.WaitFor("alicf\b \be"));
  termios after = {};
  ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
  // The local flags hold echo and line mode. If they were not put back, the shell would be left
  // without echo after the program ends.
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST_F(TerminalOnPty, HiddenInputIsNeverShown) {
  auto line = ReadLine("One-time code: ", /*echo=*/false);
  ASSERT_TRUE(pty.WaitFor("One-time code: "));
  pty.Type("493817\r");
  ASSERT_EQ(line.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(line.get().text, "493817");
  EXPECT_EQ(pty.Shown().find("493817"), std::string::npos) << pty.Shown();
}

TEST_F(TerminalOnPty, CtrlCAndCtrlDLeaveTheLine) {
  auto interrupted = ReadLine("A: ", true);
  ASSERT_TRUE(pty.WaitFor("A: "));
  pty.Type("abc\x03");
  ASSERT_EQ(interrupted.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(interrupted.get().end, Terminal::End::INTERRUPTED);
  // The key is shown as ^C after the typed text, so the person can see why the line ended.
  EXPECT_TRUE(pty.WaitFor("abc^C"));

  auto ended = ReadLine("B: ", true);
  ASSERT_TRUE(pty.WaitFor("B: "));
  pty.Type("\x04");
  ASSERT_EQ(ended.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(ended.get().end, Terminal::End::ENDED);
}

TEST_F(TerminalOnPty, KeysTypedAheadGoToTheNextPrompt) {
  auto first = ReadLine("First: ", true);
  ASSERT_TRUE(pty.WaitFor("First: "));
  // Both lines arrive while the first prompt is open, and nothing is typed for the second. If the
  // rest were dropped after the first line, or flushed when the settings change, the second read
  // would time out.
  pty.Type("one\rtwo\r");
  ASSERT_EQ(first.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(first.get().text, "one");
  auto second = ReadLine("Second: ", true);
  ASSERT_EQ(second.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(second.get().text, "two");
}

TEST_F(TerminalOnPty, CancelEndsAWaitingPrompt) {
  int wake[2];
  ASSERT_EQ(pipe2(wake, O_NONBLOCK | O_CLOEXEC), 0);
  std::atomic<bool> cancelled{false};
  terminal->WatchCancel(wake[0], &cancelled);
  auto line = ReadLine("Proxy user name: ", true);
  ASSERT_TRUE(pty.WaitFor("Proxy user name: "));
  pty.Type("bo");
  // The flag is set before the byte is written, so a reader woken by the byte already finds it
  // true. The unfinished bo does not count as a line.
  cancelled = true;
  ASSERT_EQ(write(wake[1], "x", 1), 1);
  ASSERT_EQ(line.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(line.get().end, Terminal::End::ENDED);
  // The terminal goes before the pipe it watches is closed.
  terminal.reset();
  close(wake[0]);
  close(wake[1]);
}

TEST_F(TerminalOnPty, ProgressWaitEndsOnAWakeOrOnCtrlC) {
  int wake[2];
  ASSERT_EQ(pipe2(wake, O_NONBLOCK | O_CLOEXEC), 0);
  std::atomic<bool> cancelled{false};
  terminal->WatchCancel(wake[0], &cancelled);
  // Raw mode stays on for the rest of the test, so keys arrive singly and Ctrl-C comes as a byte.
  Terminal::RawMode raw(*terminal);

  auto woken = std::async(std::launch::async, [this] { return terminal->WaitForLeaveOrWake(); });
  ASSERT_EQ(write(wake[1], "x", 1), 1);
  ASSERT_EQ(woken.wait_for(seconds(20)), std::future_status::ready);
  // A wake without the cancel flag returns false: look at the state and carry on, but do not
  // leave.
  EXPECT_FALSE(woken.get());
  char drained;
  // The wait leaves the byte in the pipe, so it is the caller's task to take it out. Left there,
  // it would end the next wait at once, before Ctrl-C is typed.
  ASSERT_EQ(read(wake[0], &drained, 1), 1);

  auto left = std::async(std::launch::async, [this] { return terminal->WaitForLeaveOrWake(); });
  pty.Type("abc\x03");
  ASSERT_EQ(left.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(left.get());
  close(wake[0]);
  close(wake[1]);
}

TEST(TerminalWithoutTty, ReadsPlainLinesAndEndsAtEndOfInput) {
  int in[2];
  int out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  // Four lines with one edge case each: a carriage return before the line feed is dropped, an
  // escape byte inside a word is dropped, an empty line still counts, and the last line is valid
  // without a line feed. Only the fifth read reports the end.
  const std::string typed = "first\r\nsec\x1bond\n\nlast";
  ASSERT_EQ(write(in[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  close(in[1]);
  {
    Terminal terminal(in[0], out[1], /*interactive=*/false, /*owned=*/false);
    EXPECT_EQ(terminal.Columns(), 80);
    const std::string expected[] = {"first", "second", "", "last"};
    for (const std::string& text : expected) {
      const Terminal::Input input = terminal.ReadLine("Q: ", /*echo=*/false, 255);
      EXPECT_EQ(input.end, Terminal::End::LINE);
      EXPECT_EQ(input.text, text);
    }
    EXPECT_EQ(terminal.ReadLine("Q: ", true, 255).end, Terminal::End::ENDED);
    EXPECT_FALSE(terminal.WaitForLeaveOrWake());  // no terminal: nothing to leave by
  }
  // With the last write end closed, the read below gets an end of file and does not hang if
  // nothing was written.
  close(out[1]);
  char shown[256] = {};
  const ssize_t got = read(out[0], shown, sizeof shown - 1);
  // Every prompt ends with a line feed, as no typed Enter would move to a new line, and the fifth
  // appears before the end of input is noticed.
  EXPECT_EQ(std::string(shown, got > 0 ? got : 0), "Q: \nQ: \nQ: \nQ: \nQ: \n");
  close(in[0]);
  close(out[0]);
}

}  // namespace
