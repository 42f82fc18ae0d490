// Wall-clock seconds and the stopwatch behind timing lines and the heartbeat.
#ifndef BQCLI_PROTO_CLOCK_H_
#define BQCLI_PROTO_CLOCK_H_

#include <cstdint>

// The whole seconds of the current Unix time: the unit of every Timestamp the client sends.
int64_t CurrentSeconds();

class Stopwatch {
 public:
  void Start();
  // Seconds since the start, with microsecond resolution; also stores this reading.
  long double Elapsed();
  // Moves the start to s whole seconds of Unix time.
  void SetStart(int64_t s);

 private:
  int64_t startSeconds_ = 0;
  int64_t startMicros_ = 0;
  int64_t lastSeconds_ = 0;
  int64_t lastMicros_ = 0;
};

#endif  // BQCLI_PROTO_CLOCK_H_
