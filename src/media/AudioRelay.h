// The audio relay: one thread writes the server's audio data, in order, into the audio plug-in.
#ifndef BQCLI_MEDIA_AUDIO_RELAY_H_
#define BQCLI_MEDIA_AUDIO_RELAY_H_

#include <cstdint>

// The most audio data the queue holds; beyond it the oldest messages are dropped.
constexpr int64_t AUDIO_QUEUE_MAX_BYTES = 4 * 1024 * 1024;

// Thread procedure; the argument is Main. Started once, by StartAudioPlugin. Ends when Main
// has no audio plug-in any more or a write to it fails.
void* AudioSendThreadProc(void* main);

#endif  // BQCLI_MEDIA_AUDIO_RELAY_H_
