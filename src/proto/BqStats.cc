/*
 * Keeps process-wide tallies of frames and bytes per message type in four static arrays behind one
 * mutex. Record adds to the two arrays of its direction, and the public getters hand one array to
 * Sum or Get, which lock for the read. Two getter calls lock separately, so the counts may move
 * between them.
 */
#include "proto/BqStats.h"

#include <algorithm>

std::mutex BqStats::_statMutex;
int64_t BqStats::_bytesReceived[NUM_TYPES];
int64_t BqStats::_bytesSent[NUM_TYPES];
int64_t BqStats::_numReceived[NUM_TYPES];
int64_t BqStats::_numSent[NUM_TYPES];

void BqStats::Reset() {
  std::lock_guard<std::mutex> lock(_statMutex);
  for (int64_t* counters : {_bytesReceived, _bytesSent, _numReceived, _numSent}) {
    std::fill(counters, counters + NUM_TYPES, 0);
  }
}

void BqStats::Record(int type, int64_t bytes, bool received) {
  if (type < 0 || type >= NUM_TYPES) return;
  std::lock_guard<std::mutex> lock(_statMutex);
  if (received) {
    ++_numReceived[type];
    _bytesReceived[type] += bytes;
  } else {
    ++_numSent[type];
    _bytesSent[type] += bytes;
  }
}

// Takes the lock itself, and std::mutex is not recursive, so the caller must not hold _statMutex.
int64_t BqStats::Sum(const int64_t* counters) {
  std::lock_guard<std::mutex> lock(_statMutex);
  int64_t total = 0;
  for (int i = 0; i < NUM_TYPES; ++i) total += counters[i];
  return total;
}

int64_t BqStats::Get(const int64_t* counters, int type) {
  if (type < 0 || type >= NUM_TYPES) return -1;
  std::lock_guard<std::mutex> lock(_statMutex);
  return counters[type];
}

int64_t BqStats::TotalBytesReceived() { return Sum(_bytesReceived); }
int64_t BqStats::TotalBytesSent() { return Sum(_bytesSent); }
int64_t BqStats::BytesReceived(int type) { return Get(_bytesReceived, type); }
int64_t BqStats::BytesSent(int type) { return Get(_bytesSent, type); }
int64_t BqStats::NumReceived(int type) { return Get(_numReceived, type); }
int64_t BqStats::NumSent(int type) { return Get(_numSent, type); }
