/*
 * Reads wall-clock time with gettimeofday, so setting the system clock moves the results.
 */
#include "proto/Clock.h"

#include <sys/time.h>

int64_t CurrentSeconds() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) + now.tv_usec / 1000000;
}

void Stopwatch::Start() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  startSeconds_ = now.tv_sec;
  startMicros_ = now.tv_usec;
}

// A start of 100.25 s and a reading of 102.75 s give 2.5; a start later than now gives a negative
// result.
long double Stopwatch::Elapsed() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  lastSeconds_ = now.tv_sec;
  lastMicros_ = now.tv_usec;
  return (lastSeconds_ + lastMicros_ / 1000000.0L) - (startSeconds_ + startMicros_ / 1000000.0L);
}

void Stopwatch::SetStart(int64_t s) {
  startSeconds_ = s;
  startMicros_ = 0;
}
