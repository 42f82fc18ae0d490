// The audio relay against the recording test plug-in: order, the end of the session, and a
// lost sound output.
#include "media/MediaRelays.h"

#include <gtest/gtest.h>

#include "media/testing/MediaFixture.h"

namespace {

using AudioRelay = MediaTest;

// The path is relative, so the tests depend on the directory they are started from.
constexpr char RECORDING[] = "./plugins/librecordingaudio.so";

TEST_F(AudioRelay, WritesEveryMessageInOrderInAsManyCallsAsThePluginNeeds) {
  Probe probe("recordingaudio");
  ASSERT_TRUE(media().LoadPlugin(RECORDING, bqprotomsg::CAP_AUDIO, 0));
  const std::string a = Pattern(4096, 1), b = Pattern(1, 2), c = Pattern(2500, 3);
  for (const std::string* data : {&a, &b, &c}) media().DispatchAudio(AudioMessage(*data));
  // The relay writes on its own thread, so the bytes are compared only once the total has arrived.
  ASSERT_TRUE(WaitUntil([&] { return probe.Counts().bytesTaken == 4096 + 1 + 2500; }));
  EXPECT_TRUE(probe.Recorded() == a + b + c);
  const BqTestProbeCounts counts = probe.Counts();
  // 4096 bytes take four full calls and one of 96, the single byte takes one, and 2500 take 1000,
  // 1000 and 500.
  EXPECT_EQ(counts.writeCalls, 5 + 1 + 3);  // 1000 bytes per call at most
  EXPECT_EQ(counts.lastContext, &media());
  EXPECT_FALSE(run().error.IsPending());
}

TEST_F(AudioRelay, EndsQuietlyWhenTheSessionForgetsThePlugin) {
  Probe probe("recordingaudio");
  ASSERT_TRUE(media().LoadPlugin(RECORDING, bqprotomsg::CAP_AUDIO, 0));
  // The relay thread ends with the same log line whether it was already waiting on the empty queue
  // or had yet to load the plug-in pointer.
  media().ShutdownAudioPlugin();
  EXPECT_TRUE(WaitUntil([&] {
    return capture_.Contains(" INFO: No audio plugin.  AudioSendThreadProc Exiting.\n");
  }));
  EXPECT_TRUE(capture_.Contains(" INFO: Shutting down audio plugin.\n"));
  media().DispatchAudio(AudioMessage("late"));  // queued, never played
  EXPECT_EQ(probe.Counts().stopped, 1);
  // The thread has already left its loop, so nothing can take the late message and no wait is
  // needed.
  EXPECT_EQ(probe.Counts().bytesTaken, 0);
  EXPECT_FALSE(run().error.IsPending());
  media().ShutdownAudioPlugin();  // a second time: nothing left to stop
  EXPECT_EQ(probe.Counts().stopped, 1);
}

// The parameter says whether an error is already recorded when the audio fails.
class AudioLoss : public MediaTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AudioLoss, EndsAudioAndIsRecordedUnlessAnErrorCameFirst) {
  const bool earlierError = GetParam();
  Probe probe("recordingaudio");
  if (earlierError) run().SetError("first", "kept", false, false, 7);
  ASSERT_TRUE(media().LoadPlugin(RECORDING, bqprotomsg::CAP_AUDIO, 0));
  // Stopping the plug-in directly leaves the relay's pointer to it set, so the failed Write counts
  // as a lost output, not as the session's end.
  media().RunningAudioPlugin()->Stop();  // the output goes away under the relay
  media().DispatchAudio(AudioMessage(Pattern(3000, 1)));
  ASSERT_TRUE(WaitUntil([&] {
    return capture_.Contains(" INFO: Audio plugin: Disconnected.  Audio send thread exiting.\n");
  }));
  EXPECT_TRUE(capture_.Contains(" ERROR: Audio plugin write socket: Disconnected (" +
                                std::to_string(ESHUTDOWN) + ").  Exiting.\n"));
  const ErrorReport report = run().error.Snapshot();
  // The relay reports its error with force off, so an earlier one keeps its place.
  EXPECT_EQ(report.message, earlierError ? "first" : "Audio has been disconnected.");
  EXPECT_EQ(report.detail, earlierError ? "kept" : "Your Brisolt session has ended.");
  EXPECT_FALSE(run().stopFlag);  // the session goes on without sound
}

INSTANTIATE_TEST_SUITE_P(AudioRelay, AudioLoss, ::testing::Bool());

}  // namespace
