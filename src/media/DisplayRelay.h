// The display relays: for every display index, one thread writes the server's display data
// into the plug-in and one reads the plug-in's output back to the server.
#ifndef BQCLI_MEDIA_DISPLAY_RELAY_H_
#define BQCLI_MEDIA_DISPLAY_RELAY_H_

#include <cstdint>

#include "media/ClientItem.h"

class Main;

// The plug-in gets reads of at most this many bytes; so each Display message to the server
// carries at most this much.
constexpr int32_t DISPLAY_READ_CAPACITY = 16384;

// The client item of index, or null for an index below 0 or from MAX_DISPLAYS on; such an
// index is logged once (ERROR). Every item exists from Main's construction.
ClientItem* getClientItem(Main& main, int64_t index);

// Marks item's relay as running (before its threads start).
void OpenDisplayRelay(Main& main, ClientItem& item);
// Marks item's relay as not running: releases what its queue holds and takes those bytes off
// the pending display bytes. Later display data for the index is released uncounted.
void CloseDisplayRelay(Main& main, ClientItem& item);
// Wakes item's send thread to look at its flags again.
void WakeDisplayRelay(Main& main, ClientItem& item);

// Thread procedures; the argument is the ClientItem. Started only by StartDisplayPlugin, one
// of each per item. They end on Main's stop flag, the item's shutdown flag, the item losing
// its plug-in, or a failing plug-in operation; the end of the primary display's reading ends
// the session.
void* DisplaySendThreadProc(void* item);
void* DisplayReceiveThreadProc(void* item);

#endif  // BQCLI_MEDIA_DISPLAY_RELAY_H_
