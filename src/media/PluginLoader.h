// Loading the display and audio plug-ins the server names, starting them with their relay
// threads, and stopping them at the end of a session.
#ifndef BQCLI_MEDIA_PLUGIN_LOADER_H_
#define BQCLI_MEDIA_PLUGIN_LOADER_H_

#include <cstdint>
#include <string>

#include "bq/Plugin.h"
#include "bqmsg.pb.h"

class Main;

// Opens the plug-in library at path, checks its entry points for the kind that
// capabilityType names (CAP_DISPLAY_NX or CAP_DISPLAY_RDP: display; CAP_AUDIO: audio),
// creates the plug-in and starts it (StartDisplayPlugin / StartAudioPlugin). True when a
// plug-in object was created, whether or not it then started. The library stays loaded and
// the object alive until the process ends. Runs on the handshake's thread (index 0) or on
// the channel receive thread (further display indices).
bool LoadPlugin(Main& main, const std::string& path, int32_t capabilityType, int64_t displayIndex);

// Starts plugin for displayIndex, stores it in that index's client item and starts the item's
// pair of relay threads. False when Start() failed or the index already has its relay.
bool StartDisplayPlugin(Main& main, DisplayPlugin* plugin, int64_t displayIndex);

// Starts plugin as the run's audio plug-in with its relay thread. False when Start() failed
// or an audio plug-in already runs.
bool StartAudioPlugin(Main& main, AudioPlugin* plugin);

// Loads the plug-ins of the server's ManifestVerified list for display index 0, in list
// order, from ./plugins/: remembers the display plug-in's path for further displays. A file
// name that could leave ./plugins/ ("/..." or a ".." component) is refused and skipped; a
// second display or audio entry is logged and ignored.
void LoadManifestPlugins(Main& main, const bqprotomsg::ManifestVerified& verified);

// Whether name may follow "./plugins/": not empty, no leading "/", no ".." component.
bool IsPluginFileNameAllowed(const std::string& name);

// Stops the display plug-in of index 0 and forgets it. Main thread.
void ShutdownDisplayPlugin(Main& main);

// Forgets and stops the audio plug-in, if one runs. Main thread, at the end of a session.
void ShutdownAudioPlugin(Main& main);

#endif  // BQCLI_MEDIA_PLUGIN_LOADER_H_
