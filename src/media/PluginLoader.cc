#include "media/PluginLoader.h"

#include <string>
#include <system_error>
#include <thread>

#include "app/Main.h"
#include "media/AudioRelay.h"
#include "media/Console.h"
#include "media/DisplayRelay.h"
#include "media/SharedLibrary.h"
#include "proto/Clock.h"

namespace {

bool IsDisplayType(int32_t type) {
  return type == bqprotomsg::CAP_DISPLAY_NX || type == bqprotomsg::CAP_DISPLAY_RDP;
}

const char* NameOf(const char* name) { return name != nullptr ? name : ""; }

// Starts procedure(argument) as a thread of the run. A thread that cannot be made is reported
// on the console only; false then.
bool StartRelayThread(Main& main, void* (*procedure)(void*), void* argument) {
  try {
    main.StartThread(std::thread(procedure, argument));
    return true;
  } catch (const std::system_error& e) {
    WriteConsoleLine("ERROR: pthread_create failed with code " + std::to_string(e.code().value()) +
                     "\n");
    return false;
  }
}

bool LoadDisplayPlugin(Main& main, void* library, int64_t displayIndex) {
  MAIN_LOG_DEBUG(main, "Checking whether DLL is a display plugin.");
  auto create = reinterpret_cast<CreateDisplayPluginFn>(FindSymbol(library, "CreateDisplayPlugin"));
  auto destroy =
      reinterpret_cast<DestroyDisplayPluginFn>(FindSymbol(library, "DestroyDisplayPlugin"));
  if (create == nullptr || destroy == nullptr) {
    MAIN_LOG_ERROR(main, "Could not load plugin: Does not match display plugin interface.");
    CloseSharedLibrary(library);
    return false;
  }
  DisplayPlugin* plugin = create();
  if (plugin == nullptr) {
    MAIN_LOG_ERROR(main, "Could not load plugin: CreateDisplayPlugin gave no plugin.");
    CloseSharedLibrary(library);
    return false;
  }
  KeepForProcess(library, plugin);
  plugin->SetDisplayIndex(static_cast<int32_t>(displayIndex));
  if (main.gui != nullptr) {
    main.gui->SetProgressText("Launching Local Display Agent.\r\n");
    main.gui->SetProgressFraction(8.0f / 9.0f);
  }
  MAIN_LOG_STATUS(main, "[8/9]Launching Local Display Agent");
  MAIN_LOG_INFO(main, "Loaded display plugin: " << NameOf(plugin->GetName()));
  StartDisplayPlugin(main, plugin, displayIndex);
  return true;
}

bool LoadAudioPlugin(Main& main, void* library) {
  MAIN_LOG_DEBUG(main, "Checking whether DLL is an audio plugin.");
  auto create = reinterpret_cast<CreateAudioPluginFn>(FindSymbol(library, "CreateAudioPlugin"));
  auto destroy = reinterpret_cast<DestroyAudioPluginFn>(FindSymbol(library, "DestroyAudioPlugin"));
  if (create == nullptr || destroy == nullptr) {
    MAIN_LOG_ERROR(main, "Could not load plugin: Does not match audio plugin interface.");
    CloseSharedLibrary(library);
    return false;
  }
  AudioPlugin* plugin = create();
  if (plugin == nullptr) {
    MAIN_LOG_ERROR(main, "Could not load plugin: CreateAudioPlugin gave no plugin.");
    CloseSharedLibrary(library);
    return false;
  }
  KeepForProcess(library, plugin);
  MAIN_LOG_STATUS(main, "Loaded audio plugin: " << NameOf(plugin->GetName()));
  StartAudioPlugin(main, plugin);
  return true;
}

}  // namespace

bool LoadPlugin(Main& main, const std::string& path, int32_t capabilityType, int64_t displayIndex) {
  MAIN_LOG_DEBUG(main, "Loading plugin " << path << "...");
  // The kind is checked before the library is opened: a library the client will not use
  // never gets to run its initialisers.
  const bool display = IsDisplayType(capabilityType);
  if (!display && capabilityType != bqprotomsg::CAP_AUDIO) {
    MAIN_LOG_ERROR(main, "Unsupported plugin type " << capabilityType << " requested.  Aborting.");
    return false;
  }
  if (display) {
    ClientItem* item = getClientItem(main, displayIndex);
    if (item == nullptr) return false;
    if (item->relayStarted) {
      MAIN_LOG_ERROR(main, "Display " << displayIndex
                                      << " already has a display plugin; another is not loaded.");
      return false;
    }
  } else if (main.audioPlugin.load() != nullptr) {
    MAIN_LOG_ERROR(main, "An audio plugin already runs; another is not loaded.");
    return false;
  }

  int error = 0;
  std::string explanation;
  void* library = OpenSharedLibrary(path, &error, &explanation);
  if (library == nullptr) {
    MAIN_LOG_ERROR(main, "Failed to load plugin: Error " << error << ": " << explanation);
    return false;
  }
  return display ? LoadDisplayPlugin(main, library, displayIndex) : LoadAudioPlugin(main, library);
}

bool StartDisplayPlugin(Main& main, DisplayPlugin* plugin, int64_t displayIndex) {
  Stopwatch stopwatch;
  stopwatch.Start();
  ClientItem* item = getClientItem(main, displayIndex);
  if (item == nullptr || plugin == nullptr) return false;
  if (item->relayStarted) {
    MAIN_LOG_ERROR(main, "Display " << displayIndex
                                    << " already has a display plugin; another is not started.");
    return false;
  }
  plugin->SetLogger(logger.load());
  if (!plugin->Start()) {
    MAIN_LOG_ERROR(main, "Fatal error: Could not start display plugin.");
    return false;
  }
  item->plugin = plugin;
  item->loadedState = DISPLAY_REQUESTED;
  // One pair of relay threads per index, ever.
  if (item->relayStarted.exchange(true)) return false;
  OpenDisplayRelay(main, *item);
  // Without its send thread nothing would take the item's data: the relay counts as ended.
  if (!StartRelayThread(main, DisplaySendThreadProc, item)) CloseDisplayRelay(main, *item);
  StartRelayThread(main, DisplayReceiveThreadProc, item);
  MAIN_LOG_INFO(main, "Display plugin started.");
  MAIN_LOG_INFO(main, "Display plugin startup took " << stopwatch.Elapsed() << " seconds.");
  return true;
}

bool StartAudioPlugin(Main& main, AudioPlugin* plugin) {
  if (plugin == nullptr) return false;
  if (main.audioPlugin.load() != nullptr) {
    MAIN_LOG_ERROR(main, "An audio plugin already runs; another is not started.");
    return false;
  }
  if (!plugin->Start()) {
    MAIN_LOG_ERROR(main, "Fatal error: Could not start audio plugin.");
    return false;
  }
  main.audioPlugin = plugin;
  StartRelayThread(main, AudioSendThreadProc, &main);
  MAIN_LOG_STATUS(main, "Audio plugin started.");
  return true;
}

bool IsPluginFileNameAllowed(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('/', start);
    if (name.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
      return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

void LoadManifestPlugins(Main& main, const bqprotomsg::ManifestVerified& verified) {
  bool displaySeen = false;
  bool audioSeen = false;
  for (const bqprotomsg::ManifestVerified::Plugin& entry : verified.plugins()) {
    const std::string& name = entry.filename();
    const int32_t type = entry.capability_type();
    if (!IsPluginFileNameAllowed(name)) {
      MAIN_LOG_ERROR(
          main, "Refusing plugin file name \"" << name << "\": plugins load from ./plugins/ only.");
      continue;
    }
    const std::string path = "./plugins/" + name;
    if (IsDisplayType(type)) {
      if (displaySeen) {
        MAIN_LOG_INFO(main, "Ignoring a second display plugin entry: " << name);
        continue;
      }
      displaySeen = true;
      if (type == bqprotomsg::CAP_DISPLAY_RDP) main.displayPluginPath = path;
    } else if (type == bqprotomsg::CAP_AUDIO) {
      if (audioSeen) {
        MAIN_LOG_INFO(main, "Ignoring a second audio plugin entry: " << name);
        continue;
      }
      audioSeen = true;
    }
    LoadPlugin(main, path, type, 0);
  }
}

void ShutdownDisplayPlugin(Main& main) {
  ClientItem& item = main.clientItems[0];
  DisplayPlugin* plugin = item.plugin.load();
  if (plugin == nullptr) return;
  MAIN_LOG_INFO(main, "Shutting down display plugin.");
  plugin->Stop();
  item.plugin = nullptr;
  WakeDisplayRelay(main, item);
}

void ShutdownAudioPlugin(Main& main) {
  // Forgotten before it stops, so that its relay thread takes a failing write for the end it
  // is, not for a lost sound output.
  AudioPlugin* plugin = main.audioPlugin.exchange(nullptr);
  if (plugin != nullptr) {
    MAIN_LOG_INFO(main, "Shutting down audio plugin.");
    plugin->Stop();
  }
  { std::lock_guard<std::mutex> lock(main.audioMutex); }
  main.audioWake.notify_all();
}
