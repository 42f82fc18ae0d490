#include "app/Main.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/Interrupt.h"
#include "app/testing/RecordingGui.h"
#include "log/testing/LogCapture.h"
#include "proto/BqStats.h"
#include "session/testing/SessionPeer.h"

namespace {

// A Main with a recording GUI, a fast wait loop and an open queue.
struct MainFixture {
  LogCapture capture;
  Main main;
  RecordingGui gui;
  MainFixture() {
    main.run.gui = &gui;
    main.waitLoopPeriod = std::chrono::milliseconds(5);
    main.runStartTime = time(nullptr);
  }
};

// Acts on a run from another thread once its wait loop is paused (and ready() holds): the loop
// has looked at everything at least once by then and has to notice the act while it waits.
class WhenPaused {
 public:
  WhenPaused(
      RunContext& run, std::function<void()> act, std::function<bool()> ready = [] { return true; })
      : thread_([this, &run, act = std::move(act), ready = std::move(ready)] {
          while (!(ready() && run.WaitLoopPaused())) {
            if (loopEnded_) return;
            std::this_thread::yield();
          }
          acted_ = true;
          act();
        }) {}
  ~WhenPaused() { LoopWaitedForIt(); }

  // Call once the loop has returned: whether the act came while it was still waiting.
  bool LoopWaitedForIt() {
    const bool acted = acted_;
    loopEnded_ = true;
    if (thread_.joinable()) thread_.join();
    return acted;
  }

 private:
  std::atomic<bool> acted_{false};
  std::atomic<bool> loopEnded_{false};
  std::thread thread_;  // last: it uses the flags above
};

TEST(EndSession, StatisticsThenLogClosedAndHarmlessTwice) {
  MainFixture f;
  BqStats::Reset();
  for (int i = 0; i < 3; ++i) BqStats::Record(bqprotomsg::MSG_TIMESTAMP, 20, /*received=*/false);
  BqStats::Record(bqprotomsg::MSG_LOG, 500, false);
  std::filesystem::create_directories("plugins/cache/x");

  f.main.EndSession();
  const std::string log = f.capture.Text();
  EXPECT_NE(log.find(" INFO: Session ended, exiting application.\n"), std::string::npos);
  EXPECT_NE(log.find(" INFO: Deactivating GUI.\n"), std::string::npos);
  EXPECT_NE(log.find(" INFO: Main: Closing SSL Connection.\n"), std::string::npos);
  EXPECT_NE(log.find(" INFO: Message type                  MSG_TIMESTAMP (16): 3 sent (60 bytes), "
                     "0 received (0 bytes).\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("MSG_LOG"), std::string::npos);      // types above 20 are never listed
  EXPECT_EQ(log.find("MSG_UNKNOWN"), std::string::npos);  // nor types without frames
  EXPECT_NE(log.find(" INFO: Total Bytes Sent: 60, Total Bytes Received: 0\n"), std::string::npos);
  EXPECT_NE(log.find(" INFO: Session lasted "), std::string::npos);
  EXPECT_NE(log.find(" INFO: Shutting down the logger.\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("plugins/cache"));

  f.main.EndSession();  // nothing more reaches the closed log
  EXPECT_EQ(f.capture.Text(), log);
  EXPECT_EQ(f.gui.Count("Deactivate"), 2u);
}

TEST(WaitLoop, ErrorPendingAtTheStartIsShown) {
  MainFixture f;
  f.gui.errorAnswers = {LAUNCH_STARTOVER};
  f.main.run.SetError("message", "detail", false, false, 9);
  EXPECT_EQ(f.main.WaitLoop(), LAUNCH_STARTOVER);
  EXPECT_EQ(f.gui.Calls(), std::vector<std::string>{"ErrorDialog message | detail | 9"});
  EXPECT_TRUE(f.capture.Contains(" INFO: Error dialog result is LAUNCH_STARTOVER\n"));
}

TEST(WaitLoop, AppExitEndsWithoutADialogOnceStopped) {
  MainFixture f;
  f.main.run.SetError("APP EXIT", "", false, false, 0);
  WhenPaused stopper(f.main.run, [&] { f.main.run.stopFlag = true; });
  EXPECT_EQ(f.main.WaitLoop(), LAUNCH_EXIT);
  EXPECT_TRUE(stopper.LoopWaitedForIt());
  EXPECT_EQ(f.gui.Count("ErrorDialog"), 0u);
  EXPECT_TRUE(f.capture.Contains(" INFO: ShutdownEvent signaled.  Program exiting.\n"));
}

TEST(WaitLoop, ShownAgainUntilStoppedAndStopWithoutError) {
  MainFixture f;
  f.gui.lastErrorAnswer = LAUNCH_ERROR;  // neither exit nor start over
  f.main.run.SetError("again", "d", false, false, 1);
  WhenPaused stopper(
      f.main.run, [&] { f.main.run.stopFlag = true; },
      [&] { return f.gui.Count("ErrorDialog") >= 2; });
  EXPECT_EQ(f.main.WaitLoop(), LAUNCH_ERROR);
  EXPECT_TRUE(stopper.LoopWaitedForIt());
  EXPECT_GE(f.gui.Count("ErrorDialog"), 2u);
  EXPECT_TRUE(f.capture.Contains(" INFO: ShutdownEvent signaled.  Program exiting.\n"));

  // Stopped before the loop starts, and while it waits with nothing to show.
  for (const bool stopFirst : {true, false}) {
    MainFixture quiet;
    if (stopFirst) quiet.main.run.stopFlag = true;
    WhenPaused late(quiet.main.run, [&] { quiet.main.run.RequestStop(); });
    EXPECT_EQ(quiet.main.WaitLoop(), LAUNCH_EXIT);
    EXPECT_EQ(late.LoopWaitedForIt(), !stopFirst);
    EXPECT_TRUE(quiet.capture.Contains(
        " INFO: ShutdownEvent signaled (but error not given).  Program exiting.\n"));
    EXPECT_EQ(quiet.gui.Count("ErrorDialog"), 0u);
  }
}

// Ctrl-C while the session runs: the loop stops the run itself, with no dialog, so that the
// end of session (statistics) follows as after a close from the server.
TEST(WaitLoop, CtrlCEndsTheSessionThroughTheLoop) {
  MainFixture f;
  InstallInterruptHandler();
  WhenPaused interrupter(f.main.run, [] { raise(SIGINT); });
  EXPECT_EQ(f.main.WaitLoop(), LAUNCH_EXIT);
  EXPECT_TRUE(interrupter.LoopWaitedForIt());
  EXPECT_TRUE(InterruptRequested());
  RemoveInterruptHandler();
  EXPECT_TRUE(f.main.run.StopRequested());
  EXPECT_EQ(f.gui.Count("ErrorDialog"), 0u);
  EXPECT_TRUE(f.capture.Contains(" INFO: Interrupted at the terminal: ending the session.\n"));
  EXPECT_TRUE(f.capture.Contains(
      " INFO: ShutdownEvent signaled (but error not given).  Program exiting.\n"));
}

// Runs of the restart loop: every thread a run started (here the channel threads of a live
// session, sending heartbeats) has ended before its Main goes away.
TEST(Main, RestartsJoinEveryThreadOfTheRun) {
  for (int round = 0; round < 3; ++round) {
    auto log = std::make_unique<LogCapture>();
    auto main = std::make_unique<Main>();
    RecordingGui gui;
    gui.errorAnswers = {LAUNCH_STARTOVER};
    main->run.gui = &gui;
    main->waitLoopPeriod = std::chrono::milliseconds(5);
    {
      LiveSession session(*main, [](Main& m) { m.channelThreads.heartbeatSeconds = 0.001; });
      ASSERT_TRUE(session.connected());
      main->run.SetError("try again", "", false, false, 0);
      EXPECT_EQ(main->WaitLoop(), LAUNCH_STARTOVER);
      main->EndSession();
    }
    main.reset();
    log.reset();
  }
}

}  // namespace
