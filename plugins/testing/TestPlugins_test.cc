// The small test plug-ins behave as the client's tests expect them to.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "bq/Plugin.h"
#include "testing/PluginLibrary.h"
#include "testing/TestProbe.h"

namespace {

std::string TestPlugin(const std::string& name) {
  return std::string(BQ_TEST_PLUGIN_DIR) + "/lib" + name + ".so";
}

// Returns a snapshot: later plug-in calls do not change it, so a test asks again after each step
// it wants to check. The library must have loaded, since the looked-up pointer is called without a
// null check.
BqTestProbeCounts Counts(const PluginLibrary& library) {
  BqTestProbeCounts counts = {};
  library.Symbol<BqTestProbeGetFn>("BqTestProbeGet")(&counts);
  return counts;
}

TEST(TestPlugins, ExportTheEntryPointsTheirTestsNeed) {
  struct Case {
    const char* name;
    bool display;
    bool audioCreate;
    bool audioDestroy;
  };
  // Each row says which entry points must be present and which must be absent; nodestroyaudio is
  // the one that has a create function without its destroy.
  const Case cases[] = {
      {"echodisplay", true, false, false},      {"shortwritedisplay", true, false, false},
      {"failstartdisplay", true, false, false}, {"recordingaudio", false, true, true},
      {"failstartaudio", false, true, true},    {"nodestroyaudio", false, true, false},
  };
  for (const Case& c : cases) {
    PluginLibrary library(TestPlugin(c.name));
    ASSERT_TRUE(library.Loaded()) << library.Error();
    EXPECT_EQ(library.Symbol<void*>("CreateDisplayPlugin") != nullptr, c.display) << c.name;
    EXPECT_EQ(library.Symbol<void*>("DestroyDisplayPlugin") != nullptr, c.display) << c.name;
    EXPECT_EQ(library.Symbol<void*>("CreateAudioPlugin") != nullptr, c.audioCreate) << c.name;
    EXPECT_EQ(library.Symbol<void*>("DestroyAudioPlugin") != nullptr, c.audioDestroy) << c.name;
    EXPECT_NE(library.Symbol<void*>("BqTestProbeGet"), nullptr) << c.name;
    // This is the mangled name of bqtest::NoteCreated(), which every plug-in here calls. dlsym
    // finds exported symbols only, so null shows that the helper is not part of the library's
    // interface.
    EXPECT_EQ(library.Symbol<void*>("_ZN6bqtest11NoteCreatedEv"), nullptr)
        << "internals stay hidden";
  }
}

// Sends one message through a plug-in that takes at most 1000 bytes per Write while a second
// thread reads it back, so the caller's resume loop is what keeps the bytes complete and in order.
TEST(TestPlugins, ShortWriteEchoGivesBackA100000ByteMessageInOrder) {
  PluginLibrary library(TestPlugin("shortwritedisplay"));
  ASSERT_TRUE(library.Loaded()) << library.Error();
  library.Symbol<BqTestProbeResetFn>("BqTestProbeReset")();
  DisplayPlugin* plugin = library.Symbol<CreateDisplayPluginFn>("CreateDisplayPlugin")();
  plugin->SetDisplayIndex(0);
  ASSERT_TRUE(plugin->Start());

  std::string message(100000, '\0');
  // The i * 7 part repeats every 256 bytes and i / 256 shifts each such block by one, so a lost or
  // swapped piece shows: byte 0 is 0, while byte 256 is 1792 + 1, which is 1 in the low eight
  // bits.
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7 + i / 256);
  std::string back;
  int context = 0;
  std::thread reader([&] {
    char buffer[16384];
    while (back.size() < message.size()) {
      const int32_t count = plugin->Read(buffer, sizeof buffer, &context);
      // Ends the thread if the stream ends early, so that join returns and the comparison fails
      // instead of the test hanging.
      if (count <= 0) break;
      back.append(buffer, static_cast<size_t>(count));
    }
  });
  size_t done = 0;
  while (done < message.size()) {
    const int32_t taken =
        plugin->Write(message.data() + done, static_cast<int32_t>(message.size() - done));
    ASSERT_GT(taken, 0);
    ASSERT_LE(taken, 1000);
    done += static_cast<size_t>(taken);
  }
  // The reader alone touches back until here; joining first makes it complete and free to compare.
  reader.join();
  EXPECT_TRUE(back == message);
  const BqTestProbeCounts counts = Counts(library);
  // 100000 bytes at 1000 per call make 100 calls. The first call offers the whole message, so the
  // largest offer is 100000 although no call took that much.
  EXPECT_EQ(counts.writeCalls, 100);
  EXPECT_EQ(counts.largestWrite, 100000);
  EXPECT_EQ(counts.bytesTaken, 100000);
  EXPECT_EQ(counts.lastContext, &context);
  plugin->Stop();
  library.Symbol<DestroyDisplayPluginFn>("DestroyDisplayPlugin")(plugin);
}

TEST(TestPlugins, EndingOneStreamEndsOnlyThatDisplay) {
  PluginLibrary library(TestPlugin("echodisplay"));
  ASSERT_TRUE(library.Loaded()) << library.Error();
  library.Symbol<BqTestProbeResetFn>("BqTestProbeReset")();
  auto create = library.Symbol<CreateDisplayPluginFn>("CreateDisplayPlugin");
  DisplayPlugin* primary = create();
  DisplayPlugin* secondary = create();
  primary->SetDisplayIndex(0);
  secondary->SetDisplayIndex(1);
  ASSERT_TRUE(primary->Start());
  ASSERT_TRUE(secondary->Start());

  // Starts at 1, a value Read cannot leave here by ending, so the 0 checked below must have come
  // from the call.
  int32_t blockedRead = 1;
  std::thread reader([&] {
    char buffer[16];
    blockedRead = secondary->Read(buffer, sizeof buffer, nullptr);
  });
  // The reader may be waiting already or may not have reached Read yet. Both work: a waiting Read
  // is woken, and a later one finds the flag set before it waits.
  library.Symbol<BqTestProbeEndStreamFn>("BqTestProbeEndStream")(1);
  reader.join();
  EXPECT_EQ(blockedRead, 0);
  // Cleared so that an EPIPE left by an earlier call cannot pass for this one's.
  errno = 0;
  EXPECT_EQ(secondary->Write("x", 1), -1);
  EXPECT_EQ(errno, EPIPE);

  char buffer[16];
  // Display 0 must still echo: the five bytes are buffered by Write, so the Read after it returns
  // them without waiting.
  EXPECT_EQ(primary->Write("hello", 5), 5);
  EXPECT_EQ(primary->Read(buffer, sizeof buffer, nullptr), 5);
  primary->Stop();
  EXPECT_EQ(primary->Read(buffer, sizeof buffer, nullptr), 0);
  // The ended flag for display 1 belongs to the library and not to the plug-in objects, so
  // destroying them would not clear it.
  library.Symbol<BqTestProbeResetFn>("BqTestProbeReset")();
  auto destroy = library.Symbol<DestroyDisplayPluginFn>("DestroyDisplayPlugin");
  destroy(primary);
  destroy(secondary);
}

TEST(TestPlugins, FailingPluginsRefuseToStartAndCountTheirDestroy) {
  PluginLibrary display(TestPlugin("failstartdisplay"));
  PluginLibrary audio(TestPlugin("failstartaudio"));
  ASSERT_TRUE(display.Loaded() && audio.Loaded()) << display.Error() << audio.Error();
  display.Symbol<BqTestProbeResetFn>("BqTestProbeReset")();
  audio.Symbol<BqTestProbeResetFn>("BqTestProbeReset")();
  DisplayPlugin* displayPlugin = display.Symbol<CreateDisplayPluginFn>("CreateDisplayPlugin")();
  AudioPlugin* audioPlugin = audio.Symbol<CreateAudioPluginFn>("CreateAudioPlugin")();
  EXPECT_FALSE(displayPlugin->Start());
  EXPECT_FALSE(audioPlugin->Start());
  char buffer[4];
  // A failed Start leaves the plug-in not running, and Read then reports the end of the stream at
  // once. Without that rule this call would wait for data forever.
  EXPECT_EQ(displayPlugin->Read(buffer, sizeof buffer, nullptr), 0);
  EXPECT_EQ(audioPlugin->Write("x", 1, nullptr), -1);
  // Start is counted on entry, before it fails. The counts live in the library, so they can still
  // be read after the plug-in is deleted below.
  EXPECT_EQ(Counts(display).started, 1);
  EXPECT_EQ(Counts(display).destroyed, 0);
  display.Symbol<DestroyDisplayPluginFn>("DestroyDisplayPlugin")(displayPlugin);
  audio.Symbol<DestroyAudioPluginFn>("DestroyAudioPlugin")(audioPlugin);
  EXPECT_EQ(Counts(display).destroyed, 1);
  EXPECT_EQ(Counts(audio).destroyed, 1);
}

TEST(TestPlugins, RecordingAudioTakes1000BytesPerCallAndKeepsThemInOrder) {
  PluginLibrary library(TestPlugin("recordingaudio"));
  ASSERT_TRUE(library.Loaded()) << library.Error();
  library.Symbol<BqTestProbeResetFn>("BqTestProbeReset")();
  AudioPlugin* plugin = library.Symbol<CreateAudioPluginFn>("CreateAudioPlugin")();
  ASSERT_TRUE(plugin->Start());
  std::string sound(4096, '\0');
  // 251 does not divide 1000, so the pieces start at different values: the second begins with 1000
  // % 251 = 247. A piece stored twice or out of order would not match.
  for (size_t i = 0; i < sound.size(); ++i) sound[i] = static_cast<char>(i % 251);
  int owner = 0;
  std::vector<int32_t> takes;
  for (size_t done = 0; done < sound.size();) {
    const int32_t taken =
        plugin->Write(sound.data() + done, static_cast<int32_t>(sound.size() - done), &owner);
    // A result of 0 would leave done unchanged and the loop endless.
    ASSERT_GT(taken, 0);
    takes.push_back(taken);
    done += static_cast<size_t>(taken);
  }
  // Four full pieces and the remaining 4096 - 4000 = 96 bytes.
  EXPECT_EQ(takes, (std::vector<int32_t>{1000, 1000, 1000, 1000, 96}));
  // Twice the expected size, so surplus recorded bytes would show up in the comparison after the
  // resize to the reported total.
  std::string recorded(8192, '\0');
  const int64_t total = library.Symbol<BqTestProbeRecordedFn>("BqTestProbeRecorded")(
      &recorded[0], static_cast<int64_t>(recorded.size()));
  recorded.resize(static_cast<size_t>(total));
  EXPECT_TRUE(recorded == sound);
  const BqTestProbeCounts counts = Counts(library);
  // Checked before the Write after Stop, because a refused call is counted too.
  EXPECT_EQ(counts.writeCalls, 5);
  EXPECT_EQ(counts.lastContext, &owner);
  plugin->Stop();
  EXPECT_EQ(plugin->Write("x", 1, &owner), -1);
  EXPECT_EQ(Counts(library).stopped, 1);
  library.Symbol<DestroyAudioPluginFn>("DestroyAudioPlugin")(plugin);
}

}  // namespace
