// What the dispatcher hands to the media relays: display data per index, display ready, audio.
#include "media/MediaDispatch.h"

#include <gtest/gtest.h>

#include "media/AudioRelay.h"
#include "media/DisplayRelay.h"
#include "media/PluginLoader.h"
#include "media/testing/MediaFixture.h"

namespace {

using MediaDispatch = MediaTest;

bqprotomsg::DisplayReady Ready(int32_t index, int liveFlag /* -1: absent */) {
  bqprotomsg::DisplayReady ready;
  ready.set_display_index(index);
  if (liveFlag >= 0) ready.set_is_live(liveFlag != 0);
  return ready;
}

TEST_F(MediaDispatch, ItemsExistFor0To63Only) {
  const struct {
    int64_t index;
    bool exists;
  } cases[] = {{0, true}, {3, true}, {63, true}, {-1, false}, {64, false}, {4000000000, false}};
  for (const auto& c : cases) {
    ClientItem* item = getClientItem(main(), c.index);
    ASSERT_EQ(item != nullptr, c.exists) << c.index;
    if (item != nullptr) {
      EXPECT_EQ(item->index, c.index);
      EXPECT_EQ(item->loadedState, DISPLAY_NOT_REQUESTED);
      EXPECT_EQ(item->owner, &main());
    }
  }
}

TEST_F(MediaDispatch, DataWithoutARunningRelayIsReleasedUncountedAndLoggedOncePerIndex) {
  for (int i = 0; i < 3; ++i) {
    DispatchDisplayData(main(), DisplayMessage(-1, std::string(20000, 'a')));  // index 0
    DispatchDisplayData(main(), DisplayMessage(64, std::string(20000, 'b')));
    DispatchDisplayData(main(), DisplayMessage(4000000000, "c"));
  }
  EXPECT_EQ(PendingDisplayBytes(main()), 0);
  EXPECT_TRUE(main().clientItems[0].queue.empty());
  const std::string log = capture_.Text();
  EXPECT_EQ(CountOf(log, " INFO: Display 0 is not running; its display data is dropped.\n"), 1u)
      << log;
  EXPECT_EQ(CountOf(log, " ERROR: Display index 64 is outside 0 to 63; its data is dropped.\n"),
            1u);
  EXPECT_EQ(
      CountOf(log, " ERROR: Display index 4000000000 is outside 0 to 63; its data is dropped.\n"),
      1u);
  // The server copies follow the same rule.
  size_t copies = 0;
  while (WireMessagePtr message = main().outgoingQueue.Pop()) copies += message->has_log();
  EXPECT_EQ(copies, 3u);
}

TEST_F(MediaDispatch, ClosingARelayDrainsItsQueueAndTakesItsBytesOff) {
  ClientItem& item = main().clientItems[0];
  OpenDisplayRelay(main(), item);  // as if its relay ran but took nothing yet
  for (int i = 0; i < 3; ++i) DispatchDisplayData(main(), DisplayMessage(0, Pattern(10000, i)));
  EXPECT_EQ(PendingDisplayBytes(main()), 30000);

  DispatchDisplayReady(main(), Ready(0, /*liveFlag=*/0));
  EXPECT_EQ(PendingDisplayBytes(main()), 0);
  EXPECT_EQ(item.shutdown, 1);
  DispatchDisplayData(main(), DisplayMessage(0, Pattern(10000, 9)));
  EXPECT_EQ(PendingDisplayBytes(main()), 0);
  std::lock_guard<std::mutex> lock(main().displayMutex);
  EXPECT_TRUE(item.queue.empty());
  EXPECT_FALSE(item.relayOpen);
}

TEST_F(MediaDispatch, AFurtherDisplayIsLoadedOnceWhenTheServerFirstNamesIt) {
  Probe probe("echodisplay");
  main().displayPluginPath = "./plugins/libechodisplay.so";
  DispatchDisplayReady(main(), Ready(0, /*liveFlag=*/-1));  // index 0 comes from the manifest
  EXPECT_EQ(probe.Counts().created, 0);

  DispatchDisplayReady(main(), Ready(2, /*liveFlag=*/-1));
  DispatchDisplayReady(main(), Ready(2, /*liveFlag=*/1));
  DispatchDisplayData(main(), DisplayMessage(2, "two"));
  DispatchDisplayData(main(), DisplayMessage(3, "three"));
  DispatchDisplayData(main(), DisplayMessage(3, "three"));
  EXPECT_EQ(probe.Counts().created, 2);
  EXPECT_EQ(probe.Counts().lastDisplayIndex, 3);
  const auto got = CollectDisplayOutput({{2, 3}, {3, 10}});
  EXPECT_EQ(got.at(2), "two");
  EXPECT_EQ(got.at(3), "threethree");
  EXPECT_EQ(main().clientItems[1].loadedState, DISPLAY_NOT_REQUESTED);
  EXPECT_EQ(CountOf(capture_.Text(), " INFO: Display plugin started.\n"), 2u);
}

TEST_F(MediaDispatch, StopDisplayPluginsStopsEveryDisplayAndEndsItsRelays) {
  Probe probe("echodisplay");
  main().displayPluginPath = "./plugins/libechodisplay.so";
  ASSERT_TRUE(LoadPlugin(main(), main().displayPluginPath, bqprotomsg::CAP_DISPLAY_RDP, 0));
  DispatchDisplayReady(main(), Ready(5, /*liveFlag=*/-1));
  main().stopFlag = true;  // as the server's close sets it first
  StopDisplayPlugins(main());
  EXPECT_EQ(probe.Counts().stopped, 2);
  EXPECT_TRUE(WaitUntil([&] {
    return main().clientItems[0].loadedState == DISPLAY_RELAY_ENDED &&
           main().clientItems[5].loadedState == DISPLAY_RELAY_ENDED;
  }));
}

TEST_F(MediaDispatch, AudioBeyond4MiBDropsTheOldestWithOneCountingLine) {
  Probe probe("recordingaudio");
  const size_t MiB = 1024 * 1024;
  for (unsigned i = 0; i < 8; ++i) DispatchAudio(main(), AudioMessage(Pattern(MiB, i)));
  {
    std::lock_guard<std::mutex> lock(main().audioMutex);
    EXPECT_EQ(main().audioQueuedBytes, AUDIO_QUEUE_MAX_BYTES);
    EXPECT_EQ(main().audioQueue.size(), 4u);
  }
  const std::string log = capture_.Text();
  EXPECT_EQ(CountOf(log,
                    " INFO: Audio queue over 4194304 bytes: dropped the 1 oldest audio "
                    "messages.\n"),
            1u)
      << log;
  EXPECT_EQ(CountOf(log, "Audio queue over"), 1u);  // the later drops wait for the next line

  // The newest sound is what plays, in order.
  ASSERT_TRUE(LoadPlugin(main(), "./plugins/librecordingaudio.so", bqprotomsg::CAP_AUDIO, 0));
  ASSERT_TRUE(
      WaitUntil([&] { return probe.Counts().bytesTaken == 4 * static_cast<int64_t>(MiB); }));
  EXPECT_TRUE(probe.Recorded() ==
              Pattern(MiB, 4) + Pattern(MiB, 5) + Pattern(MiB, 6) + Pattern(MiB, 7));
}

}  // namespace
