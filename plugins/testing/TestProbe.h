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
// Zeroes the counts, forgets the recording and the ended streams.
BQ_PLUGIN_EXPORT void BqTestProbeReset();

}  // extern "C"

typedef void (*BqTestProbeGetFn)(BqTestProbeCounts*);
typedef int64_t (*BqTestProbeRecordedFn)(char*, int64_t);
typedef void (*BqTestProbeEndStreamFn)(int32_t);
typedef void (*BqTestProbeResetFn)();

#endif  // BQCLI_PLUGINS_TESTING_TEST_PROBE_H_
