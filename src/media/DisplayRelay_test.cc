// The display relays against the echo test plug-ins: data both ways, long messages, the end
// of a display's agent, the shutdown of a display, and the end of the session.
#include "media/DisplayRelay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "media/MediaRelays.h"
#include "media/testing/MediaFixture.h"

namespace {

using DisplayRelay = MediaTest;

constexpr char ECHO[] = "./plugins/libechodisplay.so";

bqprotomsg::DisplayReady Ready(int32_t index, bool live) {
  bqprotomsg::DisplayReady ready;
  ready.set_display_index(index);
  ready.set_is_live(live);
  return ready;
}

TEST_F(DisplayRelay, CarriesDataBothWaysOnThePrimaryAndAFurtherDisplay) {
  Probe probe("echodisplay");
  media().SetDisplayPluginPath(ECHO);
  ASSERT_TRUE(media().LoadPlugin(ECHO, bqprotomsg::CAP_DISPLAY_RDP, 0));
  std::string sent0, sent3;
  const size_t sizes[] = {1, 100, 16384, 50000, 3, 70000};
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    const std::string a = Pattern(sizes[i], 2 * i), b = Pattern(sizes[i] + 7, 2 * i + 1);
    sent0 += a;
    sent3 += b;
    // Index 0 without a stream_id, as a server may send it.
    media().DispatchDisplayData(DisplayMessage(i % 2 == 0 ? -1 : 0, a));
    media().DispatchDisplayData(DisplayMessage(3, b));
  }
  auto got = CollectDisplayOutput({{0, sent0.size()}, {3, sent3.size()}});
  EXPECT_TRUE(got[0] == sent0) << got[0].size() << " of " << sent0.size();
  EXPECT_TRUE(got[3] == sent3) << got[3].size() << " of " << sent3.size();
  EXPECT_EQ(probe.Counts().created, 2);  // one plug-in (and one relay) per index
  EXPECT_TRUE(WaitUntil([&] { return media().PendingDisplayBytes() == 0; }));
  EXPECT_EQ(media().getClientItem(3)->LoadedState(), DISPLAY_RELAY_RUNNING);
  EXPECT_EQ(media().getClientItem(2)->LoadedState(), DISPLAY_NOT_REQUESTED);
  const void* context = probe.Counts().lastContext;
  EXPECT_TRUE(context == media().getClientItem(0) || context == media().getClientItem(3));
}

TEST_F(DisplayRelay, WritesALongMessageInOrderBeforeTakingTheNext) {
  Probe probe("shortwritedisplay");
  ASSERT_TRUE(
      media().LoadPlugin("./plugins/libshortwritedisplay.so", bqprotomsg::CAP_DISPLAY_RDP, 0));
  const std::string first = Pattern(100000, 1), second = Pattern(5000, 2);
  media().DispatchDisplayData(DisplayMessage(0, first));
  media().DispatchDisplayData(DisplayMessage(0, second));
  auto got = CollectDisplayOutput({{0, first.size() + second.size()}});
  EXPECT_TRUE(got[0] == first + second);
  const BqTestProbeCounts counts = probe.Counts();
  EXPECT_EQ(counts.writeCalls, 100 + 5);
  EXPECT_EQ(counts.largestWrite, 100000);
  EXPECT_EQ(counts.bytesTaken, 105000);
}

TEST_F(DisplayRelay, AFurtherDisplayMayDropOutButThePrimaryEndsTheSession) {
  Probe probe("echodisplay");
  media().SetDisplayPluginPath(ECHO);
  ASSERT_TRUE(media().LoadPlugin(ECHO, bqprotomsg::CAP_DISPLAY_RDP, 0));
  media().DispatchDisplayData(DisplayMessage(1, "one"));
  ASSERT_EQ(CollectDisplayOutput({{1, 3}})[1], "one");

  probe.EndStream(1);
  EXPECT_TRUE(WaitUntil([&] { return !media().getClientItem(1)->RelayOpen(); }));
  EXPECT_EQ(media().getClientItem(1)->LoadedState(), DISPLAY_RELAY_ENDED);
  for (int i = 0; i < 3; ++i) media().DispatchDisplayData(DisplayMessage(1, Pattern(20000, 5)));
  EXPECT_EQ(media().PendingDisplayBytes(), 0);  // a dead display never holds the session back
  EXPECT_FALSE(run().stopFlag);
  EXPECT_FALSE(run().error.IsPending());
  std::string log = capture_.Text();
  EXPECT_EQ(CountOf(log, " INFO: Read socket: Disconnected.  Display receive thread exiting.\n"),
            1u);
  EXPECT_EQ(CountOf(log, " INFO: Display 1 is not running; its display data is dropped.\n"), 1u);

  // The primary display still relays, until its agent goes too.
  media().DispatchDisplayData(DisplayMessage(0, "zero"));
  EXPECT_EQ(CollectDisplayOutput({{0, 4}})[0], "zero");
  probe.EndStream(0);
  EXPECT_TRUE(WaitUntil([&] { return run().stopFlag.load(); }));
  EXPECT_EQ(run().error.Snapshot().message, "app exit");
  EXPECT_EQ(run().error.Snapshot().detail, "");
}

TEST_F(DisplayRelay, ShutdownOfADisplayEndsBothItsThreads) {
  Probe probe("echodisplay");
  media().SetDisplayPluginPath(ECHO);
  media().DispatchDisplayData(DisplayMessage(2, "two"));
  ASSERT_EQ(CollectDisplayOutput({{2, 3}})[2], "two");

  media().DispatchDisplayReady(Ready(2, /*live=*/false));
  EXPECT_TRUE(WaitUntil([&] {
    return CountOf(capture_.Text(), " STATUS: ci->shutdown set\n") == 2;
  })) << capture_.Text();
  EXPECT_EQ(probe.Counts().stopped, 1);
  EXPECT_EQ(media().getClientItem(2)->LoadedState(), DISPLAY_RELAY_ENDED);
  media().DispatchDisplayData(DisplayMessage(2, Pattern(30000, 1)));
  EXPECT_EQ(media().PendingDisplayBytes(), 0);
  media().DispatchDisplayReady(Ready(2, /*live=*/true));  // not started again
  EXPECT_EQ(probe.Counts().created, 1);
  EXPECT_FALSE(run().error.IsPending());
}

// A relay takes one plug-in start, ever: a second plug-in, after a running or a failed one, is
// refused without being started and leaves the relay as it was.
TEST_F(DisplayRelay, ASecondPluginIsRefusedUntouched) {
  Probe echo("echodisplay");
  Probe failing("failstartdisplay");
  PluginLibrary echoLibrary(TestPluginPath("echodisplay"));
  PluginLibrary failingLibrary(TestPluginPath("failstartdisplay"));
  auto createEcho = echoLibrary.Symbol<CreateDisplayPluginFn>("CreateDisplayPlugin");
  auto destroyEcho = echoLibrary.Symbol<DestroyDisplayPluginFn>("DestroyDisplayPlugin");
  auto createFailing = failingLibrary.Symbol<CreateDisplayPluginFn>("CreateDisplayPlugin");
  auto destroyFailing = failingLibrary.Symbol<DestroyDisplayPluginFn>("DestroyDisplayPlugin");
  ASSERT_TRUE(createEcho && destroyEcho && createFailing && destroyFailing);
  DisplayPlugin* running = createEcho();
  DisplayPlugin* second = createEcho();
  DisplayPlugin* failed = createFailing();
  DisplayPlugin* retry = createEcho();
  auto* primary = media().getClientItem(0);
  auto* further = media().getClientItem(1);

  EXPECT_TRUE(primary->Start(running));
  EXPECT_FALSE(primary->Start(second));
  EXPECT_EQ(primary->Plugin(), running);
  EXPECT_FALSE(further->Start(failed));
  EXPECT_FALSE(further->Start(retry));
  EXPECT_EQ(further->Plugin(), nullptr);
  EXPECT_FALSE(further->RelayStarted());
  EXPECT_EQ(echo.Counts().started, 1);  // neither second nor retry
  const std::string log = capture_.Text();
  for (int index : {0, 1}) {
    EXPECT_EQ(CountOf(log, " ERROR: Display " + std::to_string(index) +
                               " already has a display plugin; another is not started.\n"),
              1u)
        << log;
  }
  // The first plug-in still relays.
  media().DispatchDisplayData(DisplayMessage(0, "zero"));
  EXPECT_EQ(CollectDisplayOutput({{0, 4}})[0], "zero");

  media().StopAll();
  media().JoinRelays();  // the relays let go of the plug-ins
  for (DisplayPlugin* plugin : {running, second, retry}) destroyEcho(plugin);
  destroyFailing(failed);
}

// While the connection has not sent more than a mebibyte of display data, the relay leaves its
// plug-in unread; once the queue drains it goes on, in order.
TEST_F(DisplayRelay, HoldsBackReadingWhileTheOutgoingQueueIsFull) {
  Probe probe("echodisplay");
  ASSERT_TRUE(media().LoadPlugin(ECHO, bqprotomsg::CAP_DISPLAY_RDP, 0));
  std::string sent;
  for (unsigned i = 0; i < 4; ++i) {
    const std::string data = Pattern(1 << 20, i);
    sent += data;
    media().DispatchDisplayData(DisplayMessage(0, data));
  }
  // Nothing sends: the relay reads until the queue is over the limit, then the echo plug-in
  // fills (it holds 1 MiB) and nothing moves. Without the hold-back everything ends up queued.
  const int64_t echoCapacity = 1 << 20;
  OutgoingQueue& queue = run().outgoingQueue;
  auto settled = [&] {
    const int64_t queued = queue.DisplayBytes();
    return (queued > OUTGOING_DISPLAY_LIMIT_BYTES &&
            probe.Counts().bytesTaken - queue.DisplayBytes() == echoCapacity) ||
           queued == static_cast<int64_t>(sent.size());
  };
  ASSERT_TRUE(WaitUntil(settled));
  EXPECT_LE(queue.DisplayBytes(), OUTGOING_DISPLAY_LIMIT_BYTES + DISPLAY_READ_CAPACITY);

  auto got = CollectDisplayOutput({{0, sent.size()}});
  EXPECT_TRUE(got[0] == sent) << got[0].size() << " of " << sent.size();
  EXPECT_EQ(queue.DisplayBytes(), 0);
}

// A relay writing its plug-in's output straight to a connection that takes nothing: the end of
// the session (plug-ins stopped, the connection shut, which fails the write, the writer
// withdrawn) still joins every relay thread, and the display data was not queued as well.
TEST_F(DisplayRelay, AStuckDirectWriteEndsWithTheSession) {
  Probe probe("echodisplay");
  ASSERT_TRUE(media().LoadPlugin(ECHO, bqprotomsg::CAP_DISPLAY_RDP, 0));
  std::mutex mutex;  // guards the three below
  std::condition_variable changed;
  bool disconnected = false;
  int writes = 0;
  std::string written;
  run().outgoingQueue.SetWriter([&](WireMessage& message) {
    std::unique_lock<std::mutex> lock(mutex);
    ++writes;
    written += message.display().display_data();
    changed.notify_all();
    changed.wait(lock, [&] { return disconnected; });
    return false;
  });
  // The server copies of the start's log lines would go first: nothing is queued ahead.
  while (run().outgoingQueue.Pop()) {
  }
  media().DispatchDisplayData(DisplayMessage(0, "stuck"));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return writes > 0; }));
  }
  run().RequestStop();
  media().ShutdownDisplayPlugin();
  media().StopDisplayPlugins();
  {
    std::lock_guard<std::mutex> lock(mutex);
    disconnected = true;
  }
  changed.notify_all();
  run().outgoingQueue.SetWriter(nullptr);
  media().JoinRelays();
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(written, "stuck");
  EXPECT_EQ(run().outgoingQueue.DisplayBytes(), 0);  // only the log lines' copies wait there
  EXPECT_EQ(media().getClientItem(0)->LoadedState(), DISPLAY_RELAY_ENDED);
}

TEST_F(DisplayRelay, EndSessionStopsEveryPluginAndJoinsTheRelays) {
  Probe display("echodisplay");
  Probe audio("recordingaudio");
  media().SetDisplayPluginPath(ECHO);
  ASSERT_TRUE(media().LoadPlugin(ECHO, bqprotomsg::CAP_DISPLAY_RDP, 0));
  ASSERT_TRUE(media().LoadPlugin("./plugins/librecordingaudio.so", bqprotomsg::CAP_AUDIO, 0));
  media().DispatchDisplayData(DisplayMessage(4, "four"));
  ASSERT_EQ(CollectDisplayOutput({{4, 4}})[4], "four");

  // The media's part of the end of a session, in its order; JoinRelays returns only once
  // every relay thread has ended.
  run().RequestStop();
  media().ShutdownDisplayPlugin();
  media().StopDisplayPlugins();
  media().ShutdownAudioPlugin();
  media().JoinRelays();
  const std::string log = capture_.Text();
  EXPECT_EQ(display.Counts().stopped, 2);
  EXPECT_EQ(audio.Counts().stopped, 1);
  EXPECT_EQ(media().getClientItem(0)->Plugin(), nullptr);
  EXPECT_EQ(media().RunningAudioPlugin(), nullptr);
  EXPECT_LT(log.find(" INFO: Shutting down display plugin.\n"),
            log.find(" INFO: Shutting down audio plugin.\n"));
  EXPECT_NE(log.find(" INFO: No audio plugin.  AudioSendThreadProc Exiting.\n"), std::string::npos);
  for (int32_t index : {0, 4}) {
    EXPECT_EQ(media().getClientItem(index)->LoadedState(), DISPLAY_RELAY_ENDED) << index;
  }
}

}  // namespace
