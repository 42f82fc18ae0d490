// Per-type counts of the frames and bytes a run sent and received.
#ifndef BQCLI_PROTO_BQ_STATS_H_
#define BQCLI_PROTO_BQ_STATS_H_

#include <cstdint>
#include <mutex>

// Counts message types 0 (MSG_UNKNOWN) to 20 (MSG_PLUGIN_RESTARTED); higher types are not
// counted anywhere, not even in the totals. All operations may be called from any thread.
class BqStats {
 public:
  static constexpr int NUM_TYPES = 21;

  static void Reset();
  // Counts one frame of the given type and size (prefix included).
  static void Record(int type, int64_t bytes, bool received);
  static int64_t TotalBytesReceived();
  static int64_t TotalBytesSent();
  // The counter of one type, or -1 for a type outside 0 to 20.
  static int64_t BytesReceived(int type);
  static int64_t BytesSent(int type);
  static int64_t NumReceived(int type);
  static int64_t NumSent(int type);

 private:
  static int64_t Get(const int64_t* counters, int type);
  static int64_t Sum(const int64_t* counters);

  static std::mutex _statMutex;  // guards the four arrays
  static int64_t _bytesReceived[NUM_TYPES];
  static int64_t _bytesSent[NUM_TYPES];
  static int64_t _numReceived[NUM_TYPES];
  static int64_t _numSent[NUM_TYPES];
};

#endif  // BQCLI_PROTO_BQ_STATS_H_
