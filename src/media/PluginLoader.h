// The checks of the plug-in loader that need no plug-in: which names and kinds it accepts.
#ifndef BQCLI_MEDIA_PLUGIN_LOADER_H_
#define BQCLI_MEDIA_PLUGIN_LOADER_H_

#include <cstdint>
#include <string>

// Whether name may follow "./plugins/": not empty, no leading "/", no ".." component.
bool IsPluginFileNameAllowed(const std::string& name);

// Whether capabilityType names a display plug-in (CAP_DISPLAY_NX or CAP_DISPLAY_RDP).
bool IsDisplayPluginType(int32_t capabilityType);

#endif  // BQCLI_MEDIA_PLUGIN_LOADER_H_
