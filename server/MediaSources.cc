/*
 * Produces a session's sound and pictures and carries display data to and from a TCP server. Audio
 * and synthetic frames are made on demand: the caller decides when the next piece is due, and the
 * code here only keeps its place in the file or wave. The relay pushes instead: Start connects and
 * launches a thread that hands received bytes to a callback until Stop shuts the socket and joins
 * the thread.
 */
#include "server/MediaSources.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <memory>

namespace {

constexpr int SAMPLE_RATE = 44100;
constexpr size_t FRAME_BYTES = 1024;
constexpr size_t RELAY_READ_BYTES = 16384;

int ConnectTcp(const std::string& host, const std::string& port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) {
    *error = "cannot resolve " + host + ": " + gai_strerror(status);
    return -1;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
    close(fd);
  }
  *error = "cannot connect to " + host + ":" + port;
  return -1;
}

}  // namespace

bool AudioSource::Open(const std::string& source) {
  if (source.rfind("tone:", 0) == 0) {
    frequency_ = std::atof(source.c_str() + 5);
    // Text that atof cannot read gives 0 and is refused too; from 22050 Hz up, half the sample
    // rate, a tone cannot be represented.
    return frequency_ > 0 && frequency_ < SAMPLE_RATE / 2;
  }
  file_.open(source, std::ios::binary);
  return file_.is_open();
}

std::string AudioSource::NextChunk() {
  std::string chunk(CHUNK_BYTES, '\0');
  if (file_.is_open()) {
    size_t filled = 0;
    // A file that ends inside the chunk goes on from its start: with 5000 bytes, the second chunk
    // takes the last 1472 and then the first 2056. After two passes the rest stays zero, which is
    // silence.
    for (int pass = 0; pass < 2 && filled < CHUNK_BYTES; ++pass) {
      file_.read(&chunk[filled], static_cast<std::streamsize>(CHUNK_BYTES - filled));
      filled += static_cast<size_t>(file_.gcount());
      if (filled < CHUNK_BYTES) {  // loop the file
        file_.clear();
        file_.seekg(0);
      }
    }
    return chunk;
  }
  // frame_ runs on between calls, so the wave has no jump where two chunks meet.
  for (size_t i = 0; i < CHUNK_BYTES; i += 4, ++frame_) {
    const double t = static_cast<double>(frame_) / SAMPLE_RATE;
    const auto sample = static_cast<int16_t>(8000 * std::sin(2 * M_PI * frequency_ * t));
    const auto u = static_cast<uint16_t>(sample);
    chunk[i] = chunk[i + 2] = static_cast<char>(u & 0xff);
    chunk[i + 1] = chunk[i + 3] = static_cast<char>(u >> 8);
  }
  return chunk;
}

std::string SyntheticFrame(int index, uint64_t sequence) {
  std::string frame = "bqserver frame " + std::to_string(index) + " " + std::to_string(sequence);
  frame.resize(FRAME_BYTES, '\0');
  for (size_t i = 64; i < FRAME_BYTES; ++i) frame[i] = static_cast<char>((i + sequence) & 0xff);
  return frame;
}

DisplayTcpRelay::~DisplayTcpRelay() { Stop(); }

bool DisplayTcpRelay::Start(const std::string& target, Deliver deliver, std::string* error) {
  // The last colon separates the port, so ::1:5900 gives host ::1 and port 5900.
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) {
    *error = "display target " + target + " is not HOST:PORT";
    return false;
  }
  fd_ = ConnectTcp(target.substr(0, colon), target.substr(colon + 1), error);
  if (fd_ < 0) return false;
  thread_ = std::thread(&DisplayTcpRelay::ReadThread, this, std::move(deliver));
  return true;
}

bool DisplayTcpRelay::Write(const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void DisplayTcpRelay::ReadThread(Deliver deliver) {
  std::string buffer(RELAY_READ_BYTES, '\0');
  for (;;) {
    const ssize_t n = recv(fd_, &buffer[0], buffer.size(), 0);
    if (n <= 0 || stopping_) return;
    deliver(buffer.substr(0, static_cast<size_t>(n)));
  }
}

void DisplayTcpRelay::Stop() {
  stopping_ = true;
  // Shutdown makes a blocked recv return so that join can finish. The descriptor is closed only
  // after that, since its number could be reused while the thread still reads from it.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}
