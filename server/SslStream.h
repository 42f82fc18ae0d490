// A blocking TLS stream over one accepted connection, in the shape the framed I/O expects.
#ifndef BQCLI_SERVER_SSL_STREAM_H_
#define BQCLI_SERVER_SSL_STREAM_H_

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

// Used by one thread at a time: the stand-in server answers each message before reading on.
class SslStream {
 public:
  explicit SslStream(SSL* ssl) : ssl_(ssl) {}

  int32_t Read(uint8_t* buffer, int32_t n) { return SSL_read(ssl_, buffer, n); }

  bool WriteAll(const uint8_t* data, size_t n) {
    while (n > 0) {
      const int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
      const int written = SSL_write(ssl_, data, chunk);
      if (written <= 0) return false;
      data += written;
      n -= static_cast<size_t>(written);
    }
    return true;
  }

 private:
  SSL* ssl_;  // not owned
};

#endif  // BQCLI_SERVER_SSL_STREAM_H_
