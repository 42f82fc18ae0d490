// Loading plug-ins from ./plugins/: the loader's refusals, the server's list, failed starts.
#include "media/PluginLoader.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "app/testing/RecordingGui.h"
#include "media/MediaRelays.h"
#include "media/testing/MediaFixture.h"

namespace {

using PluginLoader = MediaTest;

// Drives the loader with real test libraries in a temporary installation folder and judges it from
// outside: by the counts a Probe reads from each library, by the captured log, and by what the
// relays report as running. Manifest builds the server's list in the given order, duplicates
// included. A Probe clears its library's counts when it is made, so it has to exist before the
// loads it is to count. The tests cover refusals, the choice among list entries, failed starts,
// the return of plug-in objects, replaced files and the single audio start.
bqprotomsg::ManifestVerified Manifest(
    const std::vector<std::pair<bqprotomsg::CapabilityType, std::string>>& entries) {
  bqprotomsg::ManifestVerified verified;
  for (const auto& entry : entries) {
    bqprotomsg::ManifestVerified::Plugin* plugin = verified.add_plugins();
    plugin->set_capability_type(entry.first);
    plugin->set_filename(entry.second);
  }
  return verified;
}

TEST_F(PluginLoader, RefusesWhatIsNotAPluginOfTheRequestedKind) {
  Probe echo("echodisplay");
  Probe audio("recordingaudio");
  Probe noDestroy("nodestroyaudio");
  // The first three rows open a real library and fail at the symbol lookup, the fourth is refused
  // for its type before any opening, and the last has no file to open.
  const struct {
    const char* path;
    int32_t type;
    const char* line;
  } cases[] = {
      {"./plugins/libnodestroyaudio.so", bqprotomsg::CAP_AUDIO,
       " ERROR: Could not load plugin: Does not match audio plugin interface.\n"},
      {"./plugins/librecordingaudio.so", bqprotomsg::CAP_DISPLAY_RDP,
       " ERROR: Could not load plugin: Does not match display plugin interface.\n"},
      {"./plugins/libechodisplay.so", bqprotomsg::CAP_AUDIO,
       " ERROR: Could not load plugin: Does not match audio plugin interface.\n"},
      {"./plugins/libechodisplay.so", bqprotomsg::CAP_PRINT,
       " ERROR: Unsupported plugin type 15 requested.  Aborting.\n"},
      {"./plugins/libmissing.so", bqprotomsg::CAP_DISPLAY_NX,
       ": ./plugins/libmissing.so: cannot open shared object file: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    // Each row uses index 0. That works because a refused load leaves the index free; otherwise a
    // later display row would meet the "already has a display plugin" refusal instead.
    EXPECT_FALSE(media().LoadPlugin(c.path, c.type, 0)) << c.path;
    EXPECT_TRUE(capture_.Contains(c.line)) << c.line << capture_.Text();
  }
  // The loader's own explanation follows the errno of the attempt.
  const std::string log = capture_.Text();
  // Only the row with the missing file produces this line, as the other rows fail with different
  // words, so the first match is the right one.
  const size_t at = log.find(" ERROR: Failed to load plugin: Error ");
  ASSERT_NE(at, std::string::npos);
  const size_t digits = at + strlen(" ERROR: Failed to load plugin: Error ");
  EXPECT_TRUE(isdigit(static_cast<unsigned char>(log[digits])));
  // The digits are skipped, so the test does not depend on the value of the error number. The
  // compared text, from the colon to the colon after the file name, is 26 characters long.
  EXPECT_EQ(
      log.compare(log.find_first_not_of("0123456789", digits), 26, ": ./plugins/libmissing.so:"),
      0);
  // No count can be hidden by another in this sum: it is 0 only if none of the three libraries was
  // asked for an object.
  EXPECT_EQ(echo.Counts().created + audio.Counts().created + noDestroy.Counts().created, 0);
  EXPECT_EQ(media().RunningAudioPlugin(), nullptr);
}

TEST_F(PluginLoader, ServerListLoadsDisplayThenAudioAndSkipsWhatItMustNot) {
  RecordingGui gui;
  // Set only for the load, as gui is a local object while the run lives on until TearDown.
  run().gui = &gui;
  Probe echo("echodisplay");
  Probe shortWrite("shortwritedisplay");
  Probe audio("recordingaudio");
  Probe failAudio("failstartaudio");
  // Of the eight entries the first two load. The third and fourth are further displays and the
  // fifth a further audio plug-in, so they are ignored. The last three fail the name check, which
  // comes before the check for duplicates.
  media().LoadManifestPlugins(Manifest({{bqprotomsg::CAP_DISPLAY_RDP, "libechodisplay.so"},
                                        {bqprotomsg::CAP_AUDIO, "librecordingaudio.so"},
                                        {bqprotomsg::CAP_DISPLAY_RDP, "libshortwritedisplay.so"},
                                        {bqprotomsg::CAP_DISPLAY_NX, "libechodisplay.so"},
                                        {bqprotomsg::CAP_AUDIO, "libfailstartaudio.so"},
                                        {bqprotomsg::CAP_DISPLAY_RDP, "/tmp/libechodisplay.so"},
                                        {bqprotomsg::CAP_AUDIO, "../plugins/librecordingaudio.so"},
                                        {bqprotomsg::CAP_DISPLAY_RDP, "x/../libechodisplay.so"}}));
  run().gui = nullptr;

  // Still the first RDP entry's path: the ignored and refused RDP entries after it must not
  // overwrite it.
  EXPECT_EQ(media().DisplayPluginPath(), "./plugins/libechodisplay.so");
  // Four entries name this library's file in some form, yet only the first may create an object.
  EXPECT_EQ(echo.Counts().created, 1);
  EXPECT_EQ(echo.Counts().started, 1);
  EXPECT_EQ(echo.Counts().lastDisplayIndex, 0);
  EXPECT_EQ(echo.Counts().lastLogger, logger.load());
  EXPECT_EQ(shortWrite.Counts().created, 0);
  EXPECT_EQ(audio.Counts().created, 1);
  EXPECT_EQ(failAudio.Counts().created, 0);
  EXPECT_NE(media().RunningAudioPlugin(), nullptr);
  EXPECT_NE(media().getClientItem(0)->Plugin(), nullptr);

  const std::string log = capture_.Text();
  const size_t display = log.find(" INFO: Loaded display plugin: echo display\n");
  const size_t audioLine = log.find(" STATUS: Loaded audio plugin: test audio\n");
  ASSERT_NE(display, std::string::npos) << log;
  ASSERT_NE(audioLine, std::string::npos) << log;
  // Plug-ins are loaded in list order, one after the other, so the display line comes first.
  EXPECT_LT(display, audioLine);
  for (const char* line : {
           " STATUS: [8/9]Launching Local Display Agent\n",
           " INFO: Display plugin started.\n",
           " STATUS: Audio plugin started.\n",
           " INFO: Ignoring a second display plugin entry: libshortwritedisplay.so\n",
           " INFO: Ignoring a second display plugin entry: libechodisplay.so\n",
           " INFO: Ignoring a second audio plugin entry: libfailstartaudio.so\n",
           " ERROR: Refusing plugin file name \"/tmp/libechodisplay.so\": plugins load from "
           "./plugins/ only.\n",
           " ERROR: Refusing plugin file name \"../plugins/librecordingaudio.so\": plugins load "
           "from ./plugins/ only.\n",
           " ERROR: Refusing plugin file name \"x/../libechodisplay.so\": plugins load from "
           "./plugins/ only.\n",
       }) {
    // Counting instead of searching also catches a line that is logged twice.
    EXPECT_EQ(CountOf(log, line), 1u) << line << log;
  }
  // Only the beginning is compared, as the measured seconds differ from run to run.
  EXPECT_NE(log.find(" INFO: Display plugin startup took "), std::string::npos);
  EXPECT_EQ(gui.Count("ProgressText Launching Local Display Agent.\r\n"), 1u);

  // The lines also went to the server.
  bool copied = false;
  // Empties the queue, passing over other messages. The line logged as STATUS locally is expected
  // here at level LOG_INFO, without its prefix.
  while (WireMessagePtr message = run().outgoingQueue.Pop()) {
    copied |= message->has_log() && message->log().message() == "Audio plugin started.\n" &&
              message->log().level() == bqprotomsg::Log::LOG_INFO;
  }
  EXPECT_TRUE(copied);

  // Index 0 keeps its one plug-in and one relay.
  EXPECT_FALSE(media().LoadPlugin("./plugins/libechodisplay.so", bqprotomsg::CAP_DISPLAY_RDP, 0));
  // Both kinds are refused before the library is opened, so the created counts below stay at 1.
  EXPECT_FALSE(media().LoadPlugin("./plugins/librecordingaudio.so", bqprotomsg::CAP_AUDIO, 0));
  EXPECT_EQ(echo.Counts().created, 1);
  EXPECT_EQ(audio.Counts().created, 1);
}

// Needs no fixture, since the check looks at the string alone and does not touch the file system.
TEST(PluginFileName, StaysInsideThePluginFolder) {
  // A component is refused only if it is exactly "..": "a/..b" ends in the component "..b" and
  // passes, while "a/.." ends in ".." and fails.
  const struct {
    const char* name;
    bool allowed;
  } cases[] = {{"lib.so", true},       {"sub/lib.so", true}, {"..lib.so", true},
               {"lib..so", true},      {"a/..b", true},      {"", false},
               {"/lib.so", false},     {"..", false},        {"../lib.so", false},
               {"a/../lib.so", false}, {"a/..", false}};
  for (const auto& c : cases) EXPECT_EQ(IsPluginFileNameAllowed(c.name), c.allowed) << c.name;
}

TEST_F(PluginLoader, DisplayThatFailsToStartGetsNoRelayAndNoSecondTry) {
  Probe probe("failstartdisplay");
  // True in spite of the failed start, because the plug-in object was made.
  EXPECT_TRUE(
      media().LoadPlugin("./plugins/libfailstartdisplay.so", bqprotomsg::CAP_DISPLAY_RDP, 0));
  // LoadPlugin does not record the path, so it is set by hand; display 2 is loaded from it when
  // its first data arrives.
  media().SetDisplayPluginPath("./plugins/libfailstartdisplay.so");
  // Three rounds show that later data causes no new attempt: a retry per message for display 2
  // alone would bring the created count to 4 instead of 2.
  for (int i = 0; i < 3; ++i) {
    media().DispatchDisplayData(DisplayMessage(0, Pattern(20000, 1)));
    media().DispatchDisplayData(DisplayMessage(2, Pattern(20000, 2)));
  }
  EXPECT_EQ(probe.Counts().created, 2);  // index 0 from the list, index 2 once
  EXPECT_EQ(probe.Counts().started, 2);
  EXPECT_EQ(media().PendingDisplayBytes(), 0);  // the session keeps reading
  EXPECT_EQ(media().getClientItem(0)->Plugin(), nullptr);
  EXPECT_EQ(media().getClientItem(2)->Plugin(), nullptr);
  const std::string log = capture_.Text();
  // One failure for each of the two indices, not one for each message.
  EXPECT_EQ(CountOf(log, " ERROR: Fatal error: Could not start display plugin.\n"), 2u) << log;
  EXPECT_EQ(CountOf(log, "Display plugin started."), 0u);
  // Three messages for display 2 are dropped, but the log says so once.
  EXPECT_EQ(CountOf(log, " INFO: Display 2 is not running; its display data is dropped.\n"), 1u);
}

// Every plug-in object the loader made, started or not, goes back to its library once the
// relays are joined, and only once.
TEST_F(PluginLoader, GivesEveryPluginItMadeBackOnceTheRelaysAreJoined) {
  Probe echo("echodisplay");
  Probe failing("failstartdisplay");
  Probe audio("recordingaudio");
  // Lets display 3, which no LoadPlugin call names, be loaded when data for it arrives.
  media().SetDisplayPluginPath("./plugins/libechodisplay.so");
  ASSERT_TRUE(media().LoadPlugin("./plugins/libechodisplay.so", bqprotomsg::CAP_DISPLAY_RDP, 0));
  ASSERT_TRUE(
      media().LoadPlugin("./plugins/libfailstartdisplay.so", bqprotomsg::CAP_DISPLAY_RDP, 5));
  ASSERT_TRUE(media().LoadPlugin("./plugins/librecordingaudio.so", bqprotomsg::CAP_AUDIO, 0));
  media().DispatchDisplayData(DisplayMessage(3, "three"));
  // Waiting for the five echoed bytes makes sure display 3 is running before the shutdown begins.
  ASSERT_EQ(CollectDisplayOutput({{3, 5}})[3], "three");
  // Nothing is given back while the relays may still be using it, not even the plug-in that failed
  // to start.
  EXPECT_EQ(echo.Counts().destroyed + failing.Counts().destroyed + audio.Counts().destroyed, 0);

  // The media's part of the end of a session.
  run().RequestStop();
  // Stopping comes first and joining last: the objects are destroyed only once no relay thread can
  // call into them.
  media().ShutdownDisplayPlugin();
  media().StopDisplayPlugins();
  media().ShutdownAudioPlugin();
  media().JoinRelays();
  // Index 0 was loaded directly and index 3 through its data, both from the same library.
  EXPECT_EQ(echo.Counts().created, 2);
  EXPECT_EQ(echo.Counts().destroyed, 2);
  EXPECT_EQ(failing.Counts().destroyed, 1);
  EXPECT_EQ(audio.Counts().destroyed, 1);
  // The relay must no longer point at the object that was just destroyed.
  EXPECT_EQ(media().getClientItem(3)->Plugin(), nullptr);

  // Joining again and the media's own end neither destroy nor stop anything twice.
  const int32_t stopped = echo.Counts().stopped;
  media().JoinRelays();
  // Destroys the media, so from here only the probes may be asked; media() would have nothing to
  // return.
  EndMedia();
  EXPECT_EQ(echo.Counts().stopped, stopped);
  EXPECT_EQ(echo.Counts().destroyed, 2);
  EXPECT_EQ(failing.Counts().destroyed, 1);
  EXPECT_EQ(audio.Counts().destroyed, 1);
}

// A plug-in file replaced (as the manifest's repair replaces it) while the old version stays
// loaded in the process: the next load runs the new file's code, not the old mapping's.
TEST_F(PluginLoader, AReplacedPluginFileLoadsItsNewCode) {
  const std::string path = dir().Path("plugins/librepaired.so");
  // A real copy rather than one of the fixture's links, so that the file can be replaced without
  // touching the test library itself.
  std::filesystem::copy_file(TestPluginPath("echodisplay"), path);
  ASSERT_TRUE(media().LoadPlugin("./plugins/librepaired.so", bqprotomsg::CAP_DISPLAY_RDP, 0));
  ASSERT_TRUE(capture_.Contains(" INFO: Loaded display plugin: echo display\n"));
  const std::string temp = dir().Path("plugins/librepaired_tmp.so");
  std::filesystem::copy_file(TestPluginPath("shortwritedisplay"), temp);
  // Renaming puts a different file under the old path and leaves the mapped one intact. Writing
  // the new content into the old file would change code that is still in use.
  std::filesystem::rename(temp, path);
  // A new index for each load, since index 0 already has its display plug-in.
  ASSERT_TRUE(media().LoadPlugin("./plugins/librepaired.so", bqprotomsg::CAP_DISPLAY_RDP, 1));
  EXPECT_TRUE(capture_.Contains(" INFO: Loaded display plugin: short-write echo display\n"))
      << capture_.Text();
  // The same file again: the same code.
  ASSERT_TRUE(media().LoadPlugin("./plugins/librepaired.so", bqprotomsg::CAP_DISPLAY_RDP, 2));
  // One line each from index 1 and index 2; the load at index 0 logged the old file's name.
  EXPECT_EQ(CountOf(capture_.Text(), " INFO: Loaded display plugin: short-write echo display\n"),
            2u);
}

TEST_F(PluginLoader, TheMediasEndStopsThePluginsThenGivesThemBack) {
  Probe echo("echodisplay");
  Probe audio("recordingaudio");
  ASSERT_TRUE(media().LoadPlugin("./plugins/libechodisplay.so", bqprotomsg::CAP_DISPLAY_RDP, 0));
  ASSERT_TRUE(media().LoadPlugin("./plugins/librecordingaudio.so", bqprotomsg::CAP_AUDIO, 0));
  // No shutdown or join is called before this: destroying the media has to do both by itself.
  EndMedia();
  for (const Probe* probe : {&echo, &audio}) {
    EXPECT_EQ(probe->Counts().stopped, 1);
    EXPECT_EQ(probe->Counts().destroyed, 1);
  }
}

// One audio start per run: a second plug-in is refused untouched, also once the first is gone.
TEST_F(PluginLoader, StartsOneAudioPluginPerRun) {
  Probe probe("recordingaudio");
  // The objects are made by the test and given straight to StartAudioPlugin. The loader has
  // therefore registered no destruction for them, and the test must destroy them itself.
  PluginLibrary library(TestPluginPath("recordingaudio"));
  auto create = library.Symbol<CreateAudioPluginFn>("CreateAudioPlugin");
  auto destroy = library.Symbol<DestroyAudioPluginFn>("DestroyAudioPlugin");
  ASSERT_TRUE(create != nullptr && destroy != nullptr);
  AudioPlugin* first = create();
  AudioPlugin* second = create();
  EXPECT_TRUE(media().StartAudioPlugin(first));
  media().ShutdownAudioPlugin();  // its relay thread has yet to be joined
  // The claim outlives the shutdown, so the second plug-in is refused although none is running.
  EXPECT_FALSE(media().StartAudioPlugin(second));
  // Still 1, which shows that the refused plug-in's Start was not called.
  EXPECT_EQ(probe.Counts().started, 1);
  EXPECT_EQ(media().RunningAudioPlugin(), nullptr);
  // LoadPlugin refuses earlier than StartAudioPlugin and in other words, "not loaded" rather than
  // "not started"; the two counts below tell them apart.
  EXPECT_FALSE(media().LoadPlugin("./plugins/librecordingaudio.so", bqprotomsg::CAP_AUDIO, 0));
  EXPECT_EQ(probe.Counts().created, 2);  // the two above, none by the loader
  const std::string log = capture_.Text();
  EXPECT_EQ(CountOf(log, " ERROR: An audio plugin was started before; another is not started.\n"),
            1u)
      << log;
  EXPECT_EQ(CountOf(log, " ERROR: An audio plugin was started before; another is not loaded.\n"),
            1u);
  // The relay thread of the first plug-in must have ended before that plug-in is destroyed.
  media().JoinRelays();
  destroy(first);
  destroy(second);
}

TEST_F(PluginLoader, AudioThatFailsToStartIsNotKept) {
  Probe probe("failstartaudio");
  // True because the object was made; only the log and RunningAudioPlugin tell that it did not
  // start.
  EXPECT_TRUE(media().LoadPlugin("./plugins/libfailstartaudio.so", bqprotomsg::CAP_AUDIO, 0));
  EXPECT_EQ(probe.Counts().started, 1);
  // The plug-in is stored only after its Start succeeds, so a failed one does not show up as
  // running.
  EXPECT_EQ(media().RunningAudioPlugin(), nullptr);
  EXPECT_TRUE(capture_.Contains(" ERROR: Fatal error: Could not start audio plugin.\n"));
  EXPECT_FALSE(capture_.Contains("Audio plugin started."));
}

}  // namespace
