// The display relays against the echo test plug-ins: data both ways, long messages, the end
// of a display's agent, the shutdown of a display, and the end of the session.
#include "media/DisplayRelay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/MediaRelays.h"
#include "media/testing/MediaFixture.h"

namespace {

using DisplayRelay = MediaTest;

constexpr char ECHO[] = "./plugins/libechodisplay.so";
constexpr char NOW_ECHO[] = "./plugins/libnowechodisplay.so";
// The session's channel receive thread holds back while more than this waits for the plug-ins.
constexpr int64_t BACKLOG_LIMIT = 16384;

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
  std::vector<WireMessagePtr> messages;
  for (unsigned i = 0; i < 4; ++i) {
    const std::string data = Pattern(1 << 20, i);
    sent += data;
    messages.push_back(DisplayMessage(0, data));
  }
  // As the channel receive thread: it waits in the plug-in's Write once the echo is full.
  std::thread dispatcher([&] {
    for (WireMessagePtr& message : messages) media().DispatchDisplayData(std::move(message));
  });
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
  dispatcher.join();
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

// While nothing of the display waits, the dispatcher writes to the plug-in itself, whether or not
// its library has a write that never waits: the data is taken before the dispatch returns.
TEST_F(DisplayRelay, TheDispatcherWritesToThePluginItselfWhileNothingWaits) {
  const struct {
    const char* library;
    const char* path;
    bool withoutWaiting;
  } cases[] = {{"echodisplay", ECHO, false}, {"nowechodisplay", NOW_ECHO, true}};
  int32_t index = 0;
  for (const auto& c : cases) {
    Probe probe(c.library);
    ASSERT_TRUE(media().LoadPlugin(c.path, bqprotomsg::CAP_DISPLAY_RDP, index)) << c.path;
    EXPECT_EQ(media().getClientItem(index)->WritesWithoutWaiting(), c.withoutWaiting) << c.path;
    media().DispatchDisplayData(DisplayMessage(index, "data"));
    const BqTestProbeCounts counts = probe.Counts();
    EXPECT_EQ(c.withoutWaiting ? counts.nowBytesTaken : counts.bytesTaken, 4) << c.path;
    EXPECT_EQ(c.withoutWaiting ? counts.bytesTaken : counts.nowBytesTaken, 0) << c.path;
    EXPECT_EQ(media().PendingDisplayBytes(), 0) << c.path;
    EXPECT_EQ(CollectDisplayOutput({{index, 4}})[index], "data") << c.path;
    ++index;
  }
}

// A plug-in whose Write waits while its agent takes nothing holds the dispatcher there, as the
// backlog would; an end of the session stops the plug-in, which lets the dispatcher go, and the
// relay ends with nothing left counted.
void StopWhileTheDispatcherWaitsInWrite(MediaRelays& media, const std::function<void()>& stop) {
  Probe probe("echodisplay");
  probe.SetWriteMode(BQ_TEST_WRITE_STALL);
  ASSERT_TRUE(media.LoadPlugin(ECHO, bqprotomsg::CAP_DISPLAY_RDP, 0));
  std::atomic<bool> returned{false};
  std::thread dispatcher([&] {
    media.DispatchDisplayData(DisplayMessage(0, Pattern(10000, 1)));
    returned = true;
  });
  const bool waited = WaitUntil([&] { return probe.Counts().blockedWrites == 1; });
  EXPECT_TRUE(waited);
  EXPECT_FALSE(returned);
  EXPECT_EQ(media.PendingDisplayBytes(), 0);  // in the dispatcher's hands, not queued

  stop();
  dispatcher.join();
  media.JoinRelays();
  EXPECT_TRUE(returned);
  EXPECT_EQ(probe.Counts().blockedWrites, 0);
  EXPECT_EQ(probe.Counts().bytesTaken, 0);
  EXPECT_EQ(media.getClientItem(0)->LoadedState(), DISPLAY_RELAY_ENDED);
  EXPECT_EQ(media.getClientItem(0)->QueuedMessages(), 0u);
  EXPECT_EQ(media.PendingDisplayBytes(), 0);
}

TEST_F(DisplayRelay, StopForExitFreesADispatcherWaitingInWrite) {
  StopWhileTheDispatcherWaitsInWrite(media(), [&] { media().StopAll(); });
}

TEST_F(DisplayRelay, TheSessionsEndFreesADispatcherWaitingInWrite) {
  StopWhileTheDispatcherWaitsInWrite(media(), [&] {
    run().RequestStop();
    media().ShutdownDisplayPlugin();
    media().StopDisplayPlugins();
  });
}

// The dispatcher writes to the plug-in itself while nothing of the display waits, and queues
// the rest otherwise; what the agents get is what was sent, per display, in order.
TEST_F(DisplayRelay, KeepsEachDisplaysOrderWhenDirectAndQueuedWritesAlternate) {
  Probe probe("nowechodisplay");
  probe.SetWriteMode(BQ_TEST_WRITE_PATTERN);
  media().SetDisplayPluginPath(NOW_ECHO);
  ASSERT_TRUE(media().LoadPlugin(NOW_ECHO, bqprotomsg::CAP_DISPLAY_RDP, 0));
  const size_t sizes[] = {1, 700, 5000, 16384, 40000, 3, 100, 20000};
  std::vector<WireMessagePtr> messages;
  std::string sent0, sent2;
  for (unsigned i = 0; i < 400; ++i) {
    const std::string data = Pattern(sizes[i % 8], i);
    (i % 2 == 0 ? sent0 : sent2) += data;
    messages.push_back(DisplayMessage(i % 2 == 0 ? 0 : 2, data));
  }
  // The channel receive thread's part.
  std::thread dispatcher([&] {
    for (WireMessagePtr& message : messages) media().DispatchDisplayData(std::move(message));
  });
  auto got = CollectDisplayOutput({{0, sent0.size()}, {2, sent2.size()}});
  dispatcher.join();
  EXPECT_TRUE(got[0] == sent0) << got[0].size() << " of " << sent0.size();
  EXPECT_TRUE(got[2] == sent2) << got[2].size() << " of " << sent2.size();
  // Both ways took part.
  EXPECT_TRUE(WaitUntil([&] {
    const BqTestProbeCounts counts = probe.Counts();
    return counts.nowBytesTaken + counts.bytesTaken ==
           static_cast<int64_t>(sent0.size() + sent2.size());
  }));
  EXPECT_GT(probe.Counts().nowBytesTaken, 0);
  EXPECT_GT(probe.Counts().bytesTaken, 0);
  EXPECT_TRUE(WaitUntil([&] { return media().PendingDisplayBytes() == 0; }));
}

// A plug-in that takes nothing never holds the channel receive thread itself: the data waits
// in the queue, and the backlog rule holds the thread back until the plug-in takes it.
TEST_F(DisplayRelay, TheBacklogHoldsTheChannelBackWhileThePluginStalls) {
  Probe probe("nowechodisplay");
  probe.SetWriteMode(BQ_TEST_WRITE_STALL);
  ASSERT_TRUE(media().LoadPlugin(NOW_ECHO, bqprotomsg::CAP_DISPLAY_RDP, 0));
  std::vector<WireMessagePtr> messages;
  std::string sent;
  for (unsigned i = 0; i < 12; ++i) {
    sent += Pattern(5000, i);
    messages.push_back(DisplayMessage(0, Pattern(5000, i)));
  }
  std::atomic<bool> allDispatched{false};
  // As the channel receive thread: nothing more is dispatched while the backlog is over.
  std::thread receiver([&] {
    for (WireMessagePtr& message : messages) {
      while (media().PendingDisplayBytes() > BACKLOG_LIMIT && !run().stopFlag) {
        media().WaitForDisplayBacklog(BACKLOG_LIMIT, std::chrono::milliseconds(10));
      }
      media().DispatchDisplayData(std::move(message));
    }
    allDispatched = true;
  });
  DisplayBacklog& backlog = media().Backlog();
  auto holdingBack = [&] {
    std::lock_guard<std::mutex> lock(backlog.mutex);
    return backlog.waiting > 0;
  };
  // Once the send thread waits in Write nothing takes data, so the count only rises.
  ASSERT_TRUE(WaitUntil([&] { return probe.Counts().blockedWrites == 1; }));
  ASSERT_TRUE(WaitUntil([&] {
    return holdingBack() && media().PendingDisplayBytes() > BACKLOG_LIMIT;
  })) << "the receive thread never held back";
  EXPECT_LE(media().PendingDisplayBytes(), BACKLOG_LIMIT + 5000);
  EXPECT_FALSE(allDispatched);
  EXPECT_EQ(probe.Counts().nowBytesTaken, 0);

  probe.SetWriteMode(BQ_TEST_WRITE_PLAIN);
  auto got = CollectDisplayOutput({{0, sent.size()}});
  receiver.join();
  EXPECT_TRUE(allDispatched);
  EXPECT_TRUE(got[0] == sent) << got[0].size() << " of " << sent.size();
  EXPECT_TRUE(WaitUntil([&] { return media().PendingDisplayBytes() == 0; }));
}

// The plug-in took part of a message directly and then blocks the send thread's Write on the
// rest, with more data queued behind it; stop ends and joins everything and drops the queue.
void StopWhileTheRestOfADirectWriteIsBlocked(MediaRelays& media,
                                             const std::function<void()>& stop) {
  Probe probe("nowechodisplay");
  probe.SetWriteMode(BQ_TEST_WRITE_HALF_THEN_STALL);
  ASSERT_TRUE(media.LoadPlugin(NOW_ECHO, bqprotomsg::CAP_DISPLAY_RDP, 0));
  media.DispatchDisplayData(DisplayMessage(0, Pattern(10000, 1)));
  ASSERT_TRUE(WaitUntil([&] { return probe.Counts().blockedWrites == 1; }));
  EXPECT_EQ(probe.Counts().nowBytesTaken, 5000);
  // Behind the message the send thread holds: queued, not written directly.
  media.DispatchDisplayData(DisplayMessage(0, Pattern(3000, 2)));
  EXPECT_EQ(media.getClientItem(0)->QueuedMessages(), 1u);
  EXPECT_EQ(media.PendingDisplayBytes(), 3000);
  EXPECT_EQ(probe.Counts().nowCalls, 2);  // the half, then nothing

  stop();
  media.JoinRelays();
  EXPECT_EQ(probe.Counts().blockedWrites, 0);
  EXPECT_GE(probe.Counts().stopped, 1);
  EXPECT_EQ(media.getClientItem(0)->LoadedState(), DISPLAY_RELAY_ENDED);
  EXPECT_EQ(media.getClientItem(0)->QueuedMessages(), 0u);
  EXPECT_EQ(media.PendingDisplayBytes(), 0);
}

TEST_F(DisplayRelay, StopForExitEndsARelayBlockedAfterADirectWrite) {
  StopWhileTheRestOfADirectWriteIsBlocked(media(), [&] { media().StopAll(); });
}

TEST_F(DisplayRelay, TheSessionsEndEndsARelayBlockedAfterADirectWrite) {
  StopWhileTheRestOfADirectWriteIsBlocked(media(), [&] {
    run().RequestStop();
    media().ShutdownDisplayPlugin();
    media().StopDisplayPlugins();
  });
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
