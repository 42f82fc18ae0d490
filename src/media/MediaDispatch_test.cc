// What the dispatcher hands to the media relays: display data per index, display ready, audio.

#include "media/MediaRelays.h"

#include <gtest/gtest.h>

#include "media/testing/MediaFixture.h"

namespace {

using MediaDispatch = MediaTest;

// Leaving is_live unset is not the same as setting it false: DispatchDisplayReady reads an absent
// flag as live, so -1 and 1 act alike and only 0 closes the relay.
bqprotomsg::DisplayReady Ready(int32_t index, int liveFlag /* -1: absent */) {
  bqprotomsg::DisplayReady ready;
  ready.set_display_index(index);
  if (liveFlag >= 0) ready.set_is_live(liveFlag != 0);
  return ready;
}

TEST_F(MediaDispatch, ItemsExistFor0To63Only) {
  const struct {
    // 64 bits wide, because the range check must see the index before any narrowing; 4000000000
    // does not fit in an int32_t.
    int64_t index;
    bool exists;
  } cases[] = {{0, true}, {3, true}, {63, true}, {-1, false}, {64, false}, {4000000000, false}};
  for (const auto& c : cases) {
    DisplayRelay* item = media().getClientItem(c.index);
    ASSERT_EQ(item != nullptr, c.exists) << c.index;
    if (item != nullptr) {
      EXPECT_EQ(item->Index(), c.index);
      // The constructor makes every relay up front, so looking one up requests no plug-in.
      EXPECT_EQ(item->LoadedState(), DISPLAY_NOT_REQUESTED);
      EXPECT_EQ(media().getClientItem(c.index), item);  // the same relay for the index, always
    }
  }
}

// Three rounds over the same three indices separate logging once per index from logging once per
// message.
TEST_F(MediaDispatch, DataWithoutARunningRelayIsReleasedUncountedAndLoggedOncePerIndex) {
  for (int i = 0; i < 3; ++i) {
    media().DispatchDisplayData(DisplayMessage(-1, std::string(20000, 'a')));  // index 0
    media().DispatchDisplayData(DisplayMessage(64, std::string(20000, 'b')));
    media().DispatchDisplayData(DisplayMessage(4000000000, "c"));
  }
  // Had the relay of index 0 counted its messages, 3 x 20000 = 60000 bytes would be pending here.
  EXPECT_EQ(media().PendingDisplayBytes(), 0);
  EXPECT_EQ(media().getClientItem(0)->QueuedMessages(), 0u);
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
  while (WireMessagePtr message = run().outgoingQueue.Pop()) copies += message->has_log();
  // Nine messages leave three log copies, one each for indices 0, 64 and 4000000000.
  EXPECT_EQ(copies, 3u);
}

TEST_F(MediaDispatch, ClosingARelayDrainsItsQueueAndTakesItsBytesOff) {
  DisplayRelay& item = *media().getClientItem(0);
  item.Open();  // as if its relay ran but took nothing yet
  for (int i = 0; i < 3; ++i) media().DispatchDisplayData(DisplayMessage(0, Pattern(10000, i)));
  EXPECT_EQ(media().PendingDisplayBytes(), 30000);

  // A display that is not live closes its relay, which must also take the 30000 queued bytes off
  // the shared backlog; otherwise WaitForDisplayBacklog would go on counting data that nobody will
  // write.
  media().DispatchDisplayReady(Ready(0, /*liveFlag=*/0));
  EXPECT_EQ(media().PendingDisplayBytes(), 0);
  EXPECT_TRUE(item.IsShutDown());
  // Data arriving after the close must neither queue nor reopen the relay.
  media().DispatchDisplayData(DisplayMessage(0, Pattern(10000, 9)));
  EXPECT_EQ(media().PendingDisplayBytes(), 0);
  EXPECT_EQ(item.QueuedMessages(), 0u);
  EXPECT_FALSE(item.RelayOpen());
}

TEST_F(MediaDispatch, AFurtherDisplayIsLoadedOnceWhenTheServerFirstNamesIt) {
  Probe probe("echodisplay");
  media().SetDisplayPluginPath("./plugins/libechodisplay.so");
  media().DispatchDisplayReady(Ready(0, /*liveFlag=*/-1));  // index 0 comes from the manifest
  EXPECT_EQ(probe.Counts().created, 0);

  media().DispatchDisplayReady(Ready(2, /*liveFlag=*/-1));
  // Request() lets only the first caller through, so naming index 2 again, by a ready message or
  // by data, creates nothing more.
  media().DispatchDisplayReady(Ready(2, /*liveFlag=*/1));
  media().DispatchDisplayData(DisplayMessage(2, "two"));
  // Data alone is enough to load a display; index 3 never gets a ready message.
  media().DispatchDisplayData(DisplayMessage(3, "three"));
  media().DispatchDisplayData(DisplayMessage(3, "three"));
  EXPECT_EQ(probe.Counts().created, 2);
  EXPECT_EQ(probe.Counts().lastDisplayIndex, 3);
  const auto got = CollectDisplayOutput({{2, 3}, {3, 10}});
  EXPECT_EQ(got.at(2), "two");
  EXPECT_EQ(got.at(3), "threethree");
  // Loading 2 and 3 does not fill the gap at 1.
  EXPECT_EQ(media().getClientItem(1)->LoadedState(), DISPLAY_NOT_REQUESTED);
  EXPECT_EQ(CountOf(capture_.Text(), " INFO: Display plugin started.\n"), 2u);
}

TEST_F(MediaDispatch, StopDisplayPluginsStopsEveryDisplayAndEndsItsRelays) {
  Probe probe("echodisplay");
  media().SetDisplayPluginPath("./plugins/libechodisplay.so");
  // The dispatcher loads only indices above 0, so the plug-in of display 0 is loaded directly.
  ASSERT_TRUE(media().LoadPlugin(media().DisplayPluginPath(), bqprotomsg::CAP_DISPLAY_RDP, 0));
  media().DispatchDisplayReady(Ready(5, /*liveFlag=*/-1));
  run().stopFlag = true;  // as the server's close sets it first
  media().StopDisplayPlugins();
  EXPECT_EQ(probe.Counts().stopped, 2);
  // StopDisplayPlugins does not join the relay threads, so their end has to be waited for.
  EXPECT_TRUE(WaitUntil([&] {
    return media().getClientItem(0)->LoadedState() == DISPLAY_RELAY_ENDED &&
           media().getClientItem(5)->LoadedState() == DISPLAY_RELAY_ENDED;
  }));
}

TEST_F(MediaDispatch, AudioBeyond4MiBDropsTheOldestWithOneCountingLine) {
  Probe probe("recordingaudio");
  const size_t MiB = 1024 * 1024;
  // No audio plug-in runs yet, so nothing empties the queue. Messages 0 to 3 fill exactly 4 MiB,
  // which is not over the limit; message 4 pushes out message 0 and logs that one drop, and
  // messages 5 to 7 push out 1 to 3 within the 10-second log period.
  for (unsigned i = 0; i < 8; ++i) media().DispatchAudio(AudioMessage(Pattern(MiB, i)));
  EXPECT_EQ(media().AudioQueuedBytes(), AUDIO_QUEUE_MAX_BYTES);
  EXPECT_EQ(media().AudioQueueSize(), 4u);
  const std::string log = capture_.Text();
  EXPECT_EQ(CountOf(log,
                    " INFO: Audio queue over 4194304 bytes: dropped the 1 oldest audio "
                    "messages.\n"),
            1u)
      << log;
  EXPECT_EQ(CountOf(log, "Audio queue over"), 1u);  // the later drops wait for the next line

  // The newest sound is what plays, in order.
  ASSERT_TRUE(media().LoadPlugin("./plugins/librecordingaudio.so", bqprotomsg::CAP_AUDIO, 0));
  // The audio relay thread writes on its own time, so the recording is compared only once all 4
  // MiB have been taken.
  ASSERT_TRUE(
      WaitUntil([&] { return probe.Counts().bytesTaken == 4 * static_cast<int64_t>(MiB); }));
  EXPECT_TRUE(probe.Recorded() ==
              Pattern(MiB, 4) + Pattern(MiB, 5) + Pattern(MiB, 6) + Pattern(MiB, 7));
}

}  // namespace
