// What the test plug-ins saw, for the tests that load them through the client. Every test
// plug-in library exports these functions; look them up with dlsym on the library's own handle
// (dlopen of the same path returns it), since each library keeps its own counts.
#ifndef BQCLI_PLUGINS_TESTING_TEST_PROBE_H_
#define BQCLI_PLUGINS_TESTING_TEST_PROBE_H_

#include <cstdint>

#include "bq/Plugin.h"

struct BqTestProbeCounts {
  int32_t created;       // CreateDisplayPlugin / CreateAudioPlugin calls
  int32_t started;       // Start calls (failed ones included)
  int32_t stopped;       // Stop calls
  int32_t writeCalls;    // Write calls
  int32_t readCalls;     // Read calls
  int32_t largestWrite;  // the largest length offered to one Write
  int32_t lastDisplayIndex;
  int64_t bytesTaken;       // the sum of what Write took
  const void* lastLogger;   // the last SetLogger argument
  const void* lastContext;  // the last Read context, or the last audio Write owner
  int32_t destroyed;        // DestroyDisplayPlugin / DestroyAudioPlugin calls
  int32_t nowCalls;         // WriteDisplayPluginNow calls
  int64_t nowBytesTaken;    // the sum of what WriteDisplayPluginNow took
  int32_t blockedWrites;    // Write calls waiting inside the plug-in right now
};

// How the echo display plug-ins that write without waiting take data (BqTestProbeSetWriteMode).
enum BqTestWriteMode : int32_t {
  // Write blocks only while the echo buffer is full; WriteDisplayPluginNow takes what fits.
  BQ_TEST_WRITE_PLAIN = 0,
  // WriteDisplayPluginNow takes all, half and nothing in turn; every third Write waits until
  // everything written before has been read back.
  BQ_TEST_WRITE_PATTERN = 1,
  // WriteDisplayPluginNow takes nothing and Write blocks, until the mode changes or Stop.
  BQ_TEST_WRITE_STALL = 2,
  // The next WriteDisplayPluginNow takes half of what it is offered, then the mode is STALL.
  BQ_TEST_WRITE_HALF_THEN_STALL = 3,
};

extern "C" {

// Copies the counts of this library's plug-ins.
BQ_PLUGIN_EXPORT void BqTestProbeGet(BqTestProbeCounts* counts);
// The recording audio plug-in keeps every byte it took, in order: copies up to capacity of
// them to buffer and returns how many there are in all.
BQ_PLUGIN_EXPORT int64_t BqTestProbeRecorded(char* buffer, int64_t capacity);
// Echo display plug-ins: from now on Read on displayIndex (0 to 63) returns 0 and Write -1 with
// EPIPE, as if its display agent had gone away.
BQ_PLUGIN_EXPORT void BqTestProbeEndStream(int32_t displayIndex);
// Sets the write mode of the echo display plug-ins of this library and wakes them.
BQ_PLUGIN_EXPORT void BqTestProbeSetWriteMode(int32_t mode);
// Zeroes the counts, forgets the recording, the ended streams and the write mode.
BQ_PLUGIN_EXPORT void BqTestProbeReset();

}  // extern "C"

typedef void (*BqTestProbeGetFn)(BqTestProbeCounts*);
typedef int64_t (*BqTestProbeRecordedFn)(char*, int64_t);
typedef void (*BqTestProbeEndStreamFn)(int32_t);
typedef void (*BqTestProbeResetFn)();
typedef void (*BqTestProbeSetWriteModeFn)(int32_t);

#endif  // BQCLI_PLUGINS_TESTING_TEST_PROBE_H_
