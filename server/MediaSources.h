// What a running session plays and shows without a real browser behind it: audio from a raw
// PCM file or a tone, synthetic display frames, and a relay of one display index to a TCP
// display server.
#ifndef BQCLI_SERVER_MEDIA_SOURCES_H_
#define BQCLI_SERVER_MEDIA_SOURCES_H_

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

// 16-bit little-endian stereo PCM at 44100 Hz, the audio plug-in's format, in 20 ms pieces.
class AudioSource {
 public:
  static constexpr int CHUNK_MS = 20;
  static constexpr size_t CHUNK_BYTES = 44100 / 50 * 4;

  // source: "tone:HZ" or the path of a raw PCM file (looped). False when it is unusable.
  bool Open(const std::string& source);
  // The next 20 ms of sound.
  std::string NextChunk();

 private:
  std::ifstream file_;
  double frequency_ = 0;
  uint64_t frame_ = 0;
};

// One synthetic frame for display index `index`: a header naming it, then a counting pattern.
std::string SyntheticFrame(int index, uint64_t sequence);

// Relays one display index to a display server over plain TCP: what the client's plug-in sends
// goes to the server, what the server sends comes back through deliver (on the relay's thread).
class DisplayTcpRelay {
 public:
  using Deliver = std::function<void(std::string data)>;

  DisplayTcpRelay() = default;
  ~DisplayTcpRelay();  // Stop
  DisplayTcpRelay(const DisplayTcpRelay&) = delete;
  DisplayTcpRelay& operator=(const DisplayTcpRelay&) = delete;

  // target: "HOST:PORT". False with a reason in *error when it cannot connect.
  bool Start(const std::string& target, Deliver deliver, std::string* error);
  // Writes data to the display server; false when the connection has gone.
  bool Write(const std::string& data);
  // Closes the connection and joins the relay's thread.
  void Stop();

 private:
  void ReadThread(Deliver deliver);

  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

#endif  // BQCLI_SERVER_MEDIA_SOURCES_H_
