// What the message dispatcher and the end of a session hand to the display and audio relays.
#ifndef BQCLI_MEDIA_MEDIA_DISPATCH_H_
#define BQCLI_MEDIA_MEDIA_DISPATCH_H_

#include <cstdint>

#include "proto/WireMessage.h"

class Main;
// MSG_DISPLAY: hands message (ownership passes) to the client item of its stream index,
// loading the display plug-in of a new index > 0; releases it (logging once per index) when
// the index has no item or its relay is not open. Receive thread only.
void DispatchDisplayData(Main& main, WireMessagePtr message);
// MSG_DISPLAY_READY. Receive thread only.
void DispatchDisplayReady(Main& main, const bqprotomsg::DisplayReady& ready);
// MSG_AUDIO: appends message (ownership passes) to the audio queue. Receive thread only.
void DispatchAudio(Main& main, WireMessagePtr message);
// Step 4 of the server's close: Stop() on every client item's plug-in, in index order.
void StopDisplayPlugins(Main& main);
// The display bytes queued and not yet written to a plug-in (read under the display lock).
int64_t PendingDisplayBytes(Main& main);

#endif  // BQCLI_MEDIA_MEDIA_DISPATCH_H_
