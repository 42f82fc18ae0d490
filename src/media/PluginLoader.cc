// Loading the display and audio plug-ins the server names and starting them with their relays.
#include "media/PluginLoader.h"

#include <string>

#include "media/MediaRelays.h"
#include "media/RelayThread.h"
#include "media/SharedLibrary.h"
#include "proto/Clock.h"

namespace {

// Turns the plug-in list sent by the server into running plug-ins. LoadManifestPlugins filters the
// entries and passes the rest to LoadPlugin, which checks the kind and whether the place is taken,
// opens the library and hands it to LoadDisplayPlugin or LoadAudioPlugin. Those look up the
// library's functions, create the object, register its destruction and start it. Up to a
// successful create, a refusal closes the library again; afterwards the library stays for the
// process and the object waits for the relays to be joined. A true result therefore means that the
// plug-in was made, even if it did not start.
const char* NameOf(const char* name) { return name != nullptr ? name : ""; }

}  // namespace

bool IsDisplayPluginType(int32_t capabilityType) {
  return capabilityType == bqprotomsg::CAP_DISPLAY_NX ||
         capabilityType == bqprotomsg::CAP_DISPLAY_RDP;
}

// Compares whole components between slashes, so two dots inside a longer name, as in "lib..so", do
// no harm.
bool IsPluginFileNameAllowed(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('/', start);
    // For "a/../lib.so" the second pass has start 2 and end 4: exactly ".." is compared and the
    // name is refused. The last component has no slash after it and runs to the end of the string.
    if (name.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
      return false;
    if (end == std::string::npos) return true;
    // After a trailing slash start equals the length, which find and compare still accept; the
    // last component is then empty and passes.
    start = end + 1;
  }
}

bool MediaRelays::LoadPlugin(const std::string& path, int32_t capabilityType,
                             int64_t displayIndex) {
  RUN_LOG_DEBUG(run_, "Loading plugin " << path << "...");
  // The kind is checked before the library is opened: a library the client will not use
  // never gets to run its initialisers.
  const bool display = IsDisplayPluginType(capabilityType);
  if (!display && capabilityType != bqprotomsg::CAP_AUDIO) {
    RUN_LOG_ERROR(run_, "Unsupported plugin type " << capabilityType << " requested.  Aborting.");
    return false;
  }
  if (display) {
    DisplayRelay* relay = getClientItem(displayIndex);
    // An index without a relay is refused with no log line.
    if (relay == nullptr) return false;
    if (relay->RelayStarted()) {
      RUN_LOG_ERROR(run_, "Display " << displayIndex
                                     << " already has a display plugin; another is not loaded.");
      return false;
    }
  } else if (audioStartClaimed_.load()) {
    // This is only an early look, to avoid opening the library. The flag is claimed in
    // StartAudioPlugin, whose exchange decides if two loads get this far.
    RUN_LOG_ERROR(run_, "An audio plugin was started before; another is not loaded.");
    return false;
  }

  int error = 0;
  std::string explanation;
  void* library = OpenSharedLibrary(path, &error, &explanation);
  if (library == nullptr) {
    RUN_LOG_ERROR(run_, "Failed to load plugin: Error " << error << ": " << explanation);
    return false;
  }
  // The handle passes to the called method, which either closes it or keeps it for the process.
  return display ? LoadDisplayPlugin(library, displayIndex) : LoadAudioPlugin(library);
}

bool MediaRelays::LoadDisplayPlugin(void* library, int64_t displayIndex) {
  RUN_LOG_DEBUG(run_, "Checking whether DLL is a display plugin.");
  auto create = reinterpret_cast<CreateDisplayPluginFn>(FindSymbol(library, "CreateDisplayPlugin"));
  auto destroy =
      reinterpret_cast<DestroyDisplayPluginFn>(FindSymbol(library, "DestroyDisplayPlugin"));
  // Optional: a library without it is written to by the relay's send thread alone.
  auto writeNow =
      reinterpret_cast<WriteDisplayPluginNowFn>(FindSymbol(library, "WriteDisplayPluginNow"));
  // Optional: why the plug-in could not show the remote browser, for the person.
  auto startProblem = reinterpret_cast<DisplayPluginStartProblemFn>(
      FindSymbol(library, "DisplayPluginStartProblem"));
  // Both functions are required before create runs: an object without a destroy function could not
  // be given back.
  if (create == nullptr || destroy == nullptr) {
    RUN_LOG_ERROR(run_, "Could not load plugin: Does not match display plugin interface.");
    CloseSharedLibrary(library);
    return false;
  }
  DisplayPlugin* plugin = create();
  if (plugin == nullptr) {
    RUN_LOG_ERROR(run_, "Could not load plugin: CreateDisplayPlugin gave no plugin.");
    CloseSharedLibrary(library);
    return false;
  }
  // From here code of the library may be in use, so it must stay mapped; the destroy pointer
  // registered next also points into it.
  KeepForProcess(library);
  // Registered before the start, so that a plug-in that fails to start is destroyed as well.
  KeepUntilJoined([destroy, plugin] { destroy(plugin); });
  plugin->SetDisplayIndex(static_cast<int32_t>(displayIndex));
  if (run_.gui != nullptr) {
    run_.gui->SetProgressText("Launching Local Display Agent.\r\n");
    run_.gui->SetProgressFraction(8.0f / 9.0f);
  }
  RUN_LOG_STATUS(run_, "[8/9]Launching Local Display Agent");
  RUN_LOG_INFO(run_, "Loaded display plugin: " << NameOf(plugin->GetName()));
  if (!StartDisplayPlugin(plugin, displayIndex, writeNow) && startProblem != nullptr &&
      displayIndex == 0) {
    // A session without its first display runs blind: the person is told why, and the session
    // ends through the error dialog instead.
    const char* problem = startProblem(plugin);
    // A null or empty text means the plug-in has no reason to give; the run's error is then left
    // alone.
    if (problem != nullptr && problem[0] != '\0') {
      run_.SetError("The remote browser cannot be shown.", problem, /*force=*/false,
                    run_.error.ClientUpdated(), 0);
    }
  }
  // Also reached when the start failed: the object exists and its destruction is registered.
  return true;
}

bool MediaRelays::LoadAudioPlugin(void* library) {
  RUN_LOG_DEBUG(run_, "Checking whether DLL is an audio plugin.");
  auto create = reinterpret_cast<CreateAudioPluginFn>(FindSymbol(library, "CreateAudioPlugin"));
  auto destroy = reinterpret_cast<DestroyAudioPluginFn>(FindSymbol(library, "DestroyAudioPlugin"));
  if (create == nullptr || destroy == nullptr) {
    RUN_LOG_ERROR(run_, "Could not load plugin: Does not match audio plugin interface.");
    CloseSharedLibrary(library);
    return false;
  }
  AudioPlugin* plugin = create();
  if (plugin == nullptr) {
    RUN_LOG_ERROR(run_, "Could not load plugin: CreateAudioPlugin gave no plugin.");
    CloseSharedLibrary(library);
    return false;
  }
  KeepForProcess(library);
  KeepUntilJoined([destroy, plugin] { destroy(plugin); });
  RUN_LOG_STATUS(run_, "Loaded audio plugin: " << NameOf(plugin->GetName()));
  // The result is dropped on purpose of the return value's meaning: the plug-in was made, whether
  // or not it runs.
  StartAudioPlugin(plugin);
  return true;
}

bool MediaRelays::StartDisplayPlugin(DisplayPlugin* plugin, int64_t displayIndex,
                                     WriteDisplayPluginNowFn writeNow) {
  Stopwatch stopwatch;
  stopwatch.Start();
  DisplayRelay* relay = getClientItem(displayIndex);
  if (relay == nullptr || plugin == nullptr) return false;
  if (!relay->Start(plugin, writeNow)) return false;
  RUN_LOG_INFO(run_, "Display plugin started.");
  RUN_LOG_INFO(run_, "Display plugin startup took " << stopwatch.Elapsed() << " seconds.");
  return true;
}

bool MediaRelays::StartAudioPlugin(AudioPlugin* plugin) {
  // Tested before the claim, so a null plug-in does not use up the run's one audio start.
  if (plugin == nullptr) return false;
  // One audio start per run, claimed before the plug-in is called: a second one must neither
  // replace the running plug-in nor start a relay thread over the first one's.
  if (audioStartClaimed_.exchange(true)) {
    RUN_LOG_ERROR(run_, "An audio plugin was started before; another is not started.");
    return false;
  }
  // The claim is not given back on failure: a plug-in that fails to start still uses up the one
  // start.
  if (!plugin->Start()) {
    RUN_LOG_ERROR(run_, "Fatal error: Could not start audio plugin.");
    return false;
  }
  // Set only after a successful start, and before the relay thread begins, so the thread finds it
  // in place.
  audioPlugin_ = plugin;
  StartRelayThread(audioThread_, [this] { AudioSendThreadProc(); });
  RUN_LOG_STATUS(run_, "Audio plugin started.");
  return true;
}

void MediaRelays::LoadManifestPlugins(const bqprotomsg::ManifestVerified& verified) {
  bool displaySeen = false;
  bool audioSeen = false;
  for (const bqprotomsg::ManifestVerified::Plugin& entry : verified.plugins()) {
    const std::string& name = entry.filename();
    const int32_t type = entry.capability_type();
    if (!IsPluginFileNameAllowed(name)) {
      RUN_LOG_ERROR(
          run_, "Refusing plugin file name \"" << name << "\": plugins load from ./plugins/ only.");
      // A refused name does not count as seen, so a later entry of the same kind with an allowed
      // name still gets its turn.
      continue;
    }
    const std::string path = "./plugins/" + name;
    if (IsDisplayPluginType(type)) {
      if (displaySeen) {
        RUN_LOG_INFO(run_, "Ignoring a second display plugin entry: " << name);
        continue;
      }
      // Marked before the load is tried: if the first entry fails to load, the second is still
      // ignored.
      displaySeen = true;
      if (type == bqprotomsg::CAP_DISPLAY_RDP) displayPluginPath_ = path;
    } else if (type == bqprotomsg::CAP_AUDIO) {
      if (audioSeen) {
        RUN_LOG_INFO(run_, "Ignoring a second audio plugin entry: " << name);
        continue;
      }
      audioSeen = true;
    }
    // Kinds other than display and audio also arrive here and are refused by LoadPlugin. The
    // result is not used, so one failed entry does not keep the following ones from loading.
    LoadPlugin(path, type, 0);
  }
}

// Writes the same field that LoadManifestPlugins fills from an RDP entry; the later call wins.
void MediaRelays::SetDisplayPluginPath(const std::string& path) { displayPluginPath_ = path; }
