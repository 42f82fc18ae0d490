// The test plug-ins' side of TestProbe.h: what they report as they are called.
#ifndef BQCLI_PLUGINS_TESTING_PROBE_STATE_H_
#define BQCLI_PLUGINS_TESTING_PROBE_STATE_H_

#include <cstdint>
#include <functional>

namespace bqtest {

void NoteCreated();
void NoteStarted();
void NoteStopped();
void NoteDestroyed();
void NoteLogger(const void* logger);
void NoteDisplayIndex(int32_t index);
void NoteRead(const void* context);
// A Write offered length bytes and took `taken` of them (starting at data).
void NoteWrite(const void* context, const char* data, int32_t length, int32_t taken, bool record);
bool StreamEnded(int32_t displayIndex);
// A WriteDisplayPluginNow call took `taken` bytes.
void NoteWriteNow(int32_t taken);
// A Write starts (+1) or stops (-1) waiting inside the plug-in.
void NoteWriteWaiting(int32_t change);
// The BqTestWriteMode of this library's plug-ins; setting it here wakes nobody.
int32_t WriteMode();
void SetWriteModeQuietly(int32_t mode);

// Echo plug-ins register a wake-up so BqTestProbeEndStream reaches their blocked Read.
using Waker = std::function<void()>;
int AddWaker(Waker waker);
void RemoveWaker(int id);

}  // namespace bqtest

#endif  // BQCLI_PLUGINS_TESTING_PROBE_STATE_H_
