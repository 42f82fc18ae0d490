/*
 * Collects what the test plug-ins of one library report as they are called, and lets a test read
 * it and steer them. Reports go into one set of counts and one recording under probeMutex, and the
 * exported functions copy them out under the same lock. Steering stores an ended flag or the write
 * mode in an atomic, then runs the registered wakers so that blocked calls look again. Echo
 * plug-ins read those atomics while holding their own mutex, which their waker also takes, so the
 * reads take no lock here.
 */
#include "testing/ProbeState.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "testing/TestProbe.h"

namespace bqtest {
namespace {

constexpr int32_t MAX_STREAMS = 64;

std::mutex probeMutex;  // guards counts and recording
BqTestProbeCounts counts = {};
std::string recording;
std::atomic<bool> ended[MAX_STREAMS];
std::atomic<int32_t> writeMode{BQ_TEST_WRITE_PLAIN};

std::mutex wakerMutex;  // guards wakers and nextWaker; never held with probeMutex
std::map<int, Waker> wakers;
int nextWaker = 0;

}  // namespace

void NoteCreated() {
  std::lock_guard<std::mutex> lock(probeMutex);
  ++counts.created;
}

void NoteStarted() {
  std::lock_guard<std::mutex> lock(probeMutex);
  ++counts.started;
}

void NoteStopped() {
  std::lock_guard<std::mutex> lock(probeMutex);
  ++counts.stopped;
}

void NoteDestroyed() {
  std::lock_guard<std::mutex> lock(probeMutex);
  ++counts.destroyed;
}

void NoteLogger(const void* logger) {
  std::lock_guard<std::mutex> lock(probeMutex);
  counts.lastLogger = logger;
}

void NoteDisplayIndex(int32_t index) {
  std::lock_guard<std::mutex> lock(probeMutex);
  counts.lastDisplayIndex = index;
}

void NoteRead(const void* context) {
  std::lock_guard<std::mutex> lock(probeMutex);
  ++counts.readCalls;
  counts.lastContext = context;
}

// A refused call passes taken as -1: it still counts and can raise largestWrite, but adds no
// bytes. Offering 100000 and taking 1000 raises largestWrite to 100000 and bytesTaken by 1000. The
// echo plug-ins pass a null context, which leaves the last Read context in place.
void NoteWrite(const void* context, const char* data, int32_t length, int32_t taken, bool record) {
  std::lock_guard<std::mutex> lock(probeMutex);
  ++counts.writeCalls;
  counts.largestWrite = std::max(counts.largestWrite, length);
  if (context != nullptr) counts.lastContext = context;
  if (taken > 0) {
    counts.bytesTaken += taken;
    if (record) recording.append(data, static_cast<size_t>(taken));
  }
}

void NoteWriteNow(int32_t taken) {
  std::lock_guard<std::mutex> lock(probeMutex);
  ++counts.nowCalls;
  if (taken > 0) counts.nowBytesTaken += taken;
}

void NoteWriteWaiting(int32_t change) {
  std::lock_guard<std::mutex> lock(probeMutex);
  counts.blockedWrites += change;
}

int32_t WriteMode() { return writeMode.load(); }

void SetWriteModeQuietly(int32_t mode) { writeMode.store(mode); }

bool StreamEnded(int32_t displayIndex) {
  return displayIndex >= 0 && displayIndex < MAX_STREAMS && ended[displayIndex].load();
}

int AddWaker(Waker waker) {
  std::lock_guard<std::mutex> lock(wakerMutex);
  wakers.emplace(nextWaker, std::move(waker));
  return nextWaker++;
}

// Waits for a wake-up round in progress, because that round holds wakerMutex. Once this returns
// the callback cannot run again, so the object it points to may go away. A waker must not call
// this or AddWaker: the mutex is not recursive.
void RemoveWaker(int id) {
  std::lock_guard<std::mutex> lock(wakerMutex);
  wakers.erase(id);
}

}  // namespace bqtest

extern "C" void BqTestProbeGet(BqTestProbeCounts* out) {
  if (out == nullptr) return;
  std::lock_guard<std::mutex> lock(bqtest::probeMutex);
  *out = bqtest::counts;
}

// The result is the full size even when capacity is smaller, so a null buffer asks for the size
// alone.
extern "C" int64_t BqTestProbeRecorded(char* buffer, int64_t capacity) {
  std::lock_guard<std::mutex> lock(bqtest::probeMutex);
  const std::string& recorded = bqtest::recording;
  if (buffer != nullptr && capacity > 0) {
    memcpy(buffer, recorded.data(), std::min(recorded.size(), static_cast<size_t>(capacity)));
  }
  return static_cast<int64_t>(recorded.size());
}

extern "C" void BqTestProbeEndStream(int32_t displayIndex) {
  if (displayIndex < 0 || displayIndex >= bqtest::MAX_STREAMS) return;
  // Stored before the wakers run: a woken Read tests this flag again and would go back to waiting
  // if it were still false.
  bqtest::ended[displayIndex].store(true);
  std::lock_guard<std::mutex> lock(bqtest::wakerMutex);
  for (auto& entry : bqtest::wakers) entry.second();
}

extern "C" void BqTestProbeSetWriteMode(int32_t mode) {
  bqtest::writeMode.store(mode);
  std::lock_guard<std::mutex> lock(bqtest::wakerMutex);
  for (auto& entry : bqtest::wakers) entry.second();
}

// Wakers stay registered and are not called, so a waiting call does not see the new mode until
// something else wakes it.
extern "C" void BqTestProbeReset() {
  {
    std::lock_guard<std::mutex> lock(bqtest::probeMutex);
    bqtest::counts = {};
    bqtest::recording.clear();
  }
  for (auto& flag : bqtest::ended) flag.store(false);
  bqtest::writeMode.store(BQ_TEST_WRITE_PLAIN);
}
